"""qalvor: put models, panels, charts, arrays and dashboards into the Qalvor Engine's scene."""
from .version import __version__

__all__ = ["Context", "__version__"]


def __getattr__(name):
    # The context pulls in the whole message set; load it on first use so that
    # importing one message module does not register the others.
    if name == "Context":
        from .context import Context
        return Context
    raise AttributeError("module 'qalvor' has no attribute %r" % name)
