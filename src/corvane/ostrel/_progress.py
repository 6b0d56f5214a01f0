"""The layout's progress on stderr: a bar redrawn in place on a terminal, a
plain line per tenth of the epochs elsewhere (log files get no carriage
returns unless the bar is asked for)."""

import sys
import time

BAR_WIDTH = 24


def _is_terminal(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):  # no isatty, or a closed stream
        return False


def _seconds(s):
    if s >= 3600:
        return f"{int(s // 3600)} h {int(s % 3600 // 60):02d} min"
    if s >= 60:
        return f"{int(s // 60)} min {int(s % 60):02d} s"
    return f"{s:.0f} s"


class LayoutProgress:
    """A layout callback that reports epochs done, their rate and the time
    left. bar=None draws the bar when the stream is a terminal; True draws
    it anyway; False writes lines. close() ends a bar's line."""

    def __init__(self, stream=None, bar=None, start_epoch=0):
        self.stream = sys.stderr if stream is None else stream
        self.bar = _is_terminal(self.stream) if bar is None else bool(bar)
        self.start = time.perf_counter()
        self.start_epoch = start_epoch
        self.tenth = 0
        self.width = 0  # of the bar's line, to blank what a longer one left
        self.open = False

    def __call__(self, epoch, n_epochs, embedding=None):
        now = time.perf_counter()
        rate = (epoch - self.start_epoch) / (now - self.start) if now > self.start else 0.0
        left = (n_epochs - epoch) / rate if rate > 0 else 0.0
        text = f"{epoch:>{len(str(n_epochs))}}/{n_epochs} epochs  {rate:7.1f} epochs/s  {_seconds(left)} left"
        if self.bar:
            filled = BAR_WIDTH * epoch // n_epochs
            line = f"[ostrel] layout     [{'#' * filled}{'.' * (BAR_WIDTH - filled)}] {text}"
            self.stream.write("\r" + line.ljust(self.width))
            self.width = len(line)
            self.open = True
            if epoch >= n_epochs:
                self.close()
        elif 10 * epoch // n_epochs > self.tenth:
            self.tenth = 10 * epoch // n_epochs
            self.stream.write(f"[ostrel] layout     {text}\n")
        self.stream.flush()

    def close(self):
        if self.open:
            self.stream.write("\n")
            self.stream.flush()
            self.open = False
