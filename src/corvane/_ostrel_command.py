"""The ``ostrel`` command's launcher. It holds Ctrl-C, SIGTERM and SIGHUP
from the first instant, before NumPy and the extension are imported, so that
each ends a run at any moment with one line and the shell's exit status
(130, 143, 129) rather than a traceback; the run's temporary files are
removed on the way out."""

import signal
import sys

STOP_SIGNALS = {"SIGTERM": "terminated", "SIGHUP": "hung up"}


class Stopped(BaseException):
    """A stop signal arrived; BaseException, so that no `except Exception`
    on the way takes it for an error."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    raise Stopped(signum)


def install():
    """Turns SIGTERM and SIGHUP into Stopped (main thread only; a signal
    the caller ignores, as nohup does, stays ignored)."""
    for name in STOP_SIGNALS:
        signum = getattr(signal, name, None)
        if signum is not None and signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, _stop)


def _say(line):
    try:
        print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):  # the terminal is gone (a dropped ssh session)
        pass


def main(argv=None):
    try:
        install()
        from corvane.ostrel._cli import main as run

        return run(argv)
    except KeyboardInterrupt:
        _say("ostrel: interrupted")
        return 130
    except Stopped as e:
        _say(f"ostrel: {STOP_SIGNALS[signal.Signals(e.signum).name]}")
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
