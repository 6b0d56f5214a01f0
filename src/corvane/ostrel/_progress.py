"""The layout's progress on stderr: a bar redrawn in place on a terminal, a
plain line at each tenth of the epochs elsewhere (log files get no carriage
returns unless the bar is asked for), at most one a LINE_SECONDS but always
the last, so that a layout done in a blink leaves one line, not ten. Every line fits the terminal's width:
a line longer than the terminal wraps, and each redraw of a wrapped bar
leaves a line behind."""

import os
import shutil
import sys
import time

BAR_WIDTH = 24
MIN_BAR = 8
PREFIX = "[ostrel] "
LINE_SECONDS = 1.0


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False


def terminal_columns(stream=None):
    """Columns of the terminal the stream writes to (COLUMNS first, as
    shutil reads it; then the stream's own terminal; else 80)."""
    stream = sys.stderr if stream is None else stream
    if not os.environ.get("COLUMNS", "").strip().isdigit():
        try:
            return max(1, os.get_terminal_size(stream.fileno()).columns)
        except (AttributeError, ValueError, OSError):
            pass
    return max(1, shutil.get_terminal_size((80, 24)).columns)


def fit_line(text, columns):
    """text cut to columns - 1 characters: the last column is left free, since
    some terminals wrap a line that fills it."""
    room = max(1, columns - 1)
    return text if len(text) <= room else text[: room - 1] + "…" if room > 1 else text[:room]


def say(msg, stream=None, whole=False):
    """One '[ostrel] ' line on stderr, cut to a terminal's width (a log file
    gets it whole, and so does a line with whole set: a result's path is
    never cut)."""
    stream = sys.stderr if stream is None else stream
    line = PREFIX + msg
    if not whole and _is_terminal(stream):
        line = fit_line(line, terminal_columns(stream))
    print(line, file=stream, flush=True)


def _seconds(s):
    if s >= 3600:
        return f"{int(s // 3600)} h {int(s % 3600 // 60):02d} min"
    if s >= 60:
        return f"{int(s // 60)} min {int(s % 60):02d} s"
    return f"{s:.0f} s"


def tenths(n_epochs, start=0):
    """The epochs at which the lines are written: the end of each tenth of
    the epochs (ceil(t * n_epochs / 10)), past start."""
    return sorted({-(-t * n_epochs // 10) for t in range(1, 11)} - set(range(start + 1)))


class LayoutProgress:
    """A layout callback that reports epochs done, their rate and the time
    left. bar=None draws the bar when the stream is a terminal; True draws
    it anyway; False writes lines. `stops(n_epochs)` gives the epochs at
    which the layout must call it (None: after every range). close() ends a
    bar's line."""

    def __init__(self, stream=None, bar=None, start_epoch=0, columns=None):
        self.stream = sys.stderr if stream is None else stream
        self.bar = _is_terminal(self.stream) if bar is None else bool(bar)
        self.columns = columns
        self.start = time.perf_counter()
        self.start_epoch = start_epoch
        self.width = 0  # of the bar's line, to blank what a longer one left
        self.open = False
        self.written = start_epoch  # lines: the last epoch reported
        self.written_at = self.start  # and when

    def stops(self, n_epochs):
        return None if self.bar else tenths(n_epochs, self.start_epoch)

    def bar_line(self, epoch, n_epochs, rate, left, columns):
        """The longest form of the bar's line that fits columns - 1: parts
        are shortened, then dropped, rather than wrapped."""
        room = max(1, columns - 1)
        count = f"{epoch:>{len(str(n_epochs))}}/{n_epochs}"
        long_text = f"{count} epochs  {rate:7.1f} epochs/s  {_seconds(left)} left"
        short_text = f"{count} {rate:.0f}/s {_seconds(left)} left"

        def with_bar(head, text, width):
            filled = width * epoch // n_epochs
            return f"{head}[{'#' * filled}{'.' * (width - filled)}] {text}"

        for head, text in ((f"{PREFIX}layout     ", long_text), (f"{PREFIX}layout ", long_text),
                           ("layout ", short_text), ("", short_text)):
            spare = room - len(with_bar(head, text, 0))
            if spare >= MIN_BAR:
                return with_bar(head, text, min(BAR_WIDTH, spare))
        for text in (short_text, f"{count} {_seconds(left)} left", count):
            if len(text) <= room:
                return text
        return count[:room]

    def __call__(self, epoch, n_epochs, embedding=None):
        now = time.perf_counter()
        rate = (epoch - self.start_epoch) / (now - self.start) if now > self.start else 0.0
        left = (n_epochs - epoch) / rate if rate > 0 else 0.0
        if self.bar:
            columns = self.columns or terminal_columns(self.stream)
            line = self.bar_line(epoch, n_epochs, rate, left, columns)
            # Blank what a longer line left, within the terminal's width.
            pad = min(self.width, max(1, columns - 1))
            self.open = True  # first: a signal's exception may come as soon as the write returns
            self.stream.write("\r" + line.ljust(pad))
            self.width = len(line)
            if epoch >= n_epochs:
                self.close()
        elif any(self.written < t <= epoch for t in tenths(n_epochs)) and \
                (epoch >= n_epochs or now - self.written_at >= LINE_SECONDS):
            # Called at every tenth when the layout runs to stops(); other
            # callers get a line for each tenth they pass.
            self.written, self.written_at = epoch, now
            text = f"{epoch:>{len(str(n_epochs))}}/{n_epochs} epochs  {rate:7.1f} epochs/s  {_seconds(left)} left"
            self.stream.write(f"{PREFIX}layout     {text}\n")
        self.stream.flush()

    def close(self):
        if self.open:
            self.stream.write("\n")
            self.stream.flush()
            self.open = False
