"""``python -m corvane.ostrel``: the ``ostrel`` command."""

import sys

from corvane._ostrel_command import main

if __name__ == "__main__":
    sys.exit(main())
