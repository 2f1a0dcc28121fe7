# SPDX-License-Identifier: Apache-2.0
"""The package's one exception."""


class KavraError(Exception):
    """A call of the library was refused or could not be made."""
