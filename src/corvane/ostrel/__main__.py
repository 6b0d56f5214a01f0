"""``python -m corvane.ostrel``: the ``ostrel`` command."""

import sys

from ._cli import main

if __name__ == "__main__":
    sys.exit(main())
