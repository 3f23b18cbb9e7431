"""The error every room of the engine raises for a refused or failed command."""


class CommandError(Exception):
    """A command the engine refuses or cannot carry out; the text goes back in an ERROR frame."""
