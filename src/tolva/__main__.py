"""``python -m tolva`` is the ``tolva`` command."""

import sys

from .cli import main

sys.exit(main())
