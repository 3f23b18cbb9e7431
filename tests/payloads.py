"""Payload fields of scene objects and envelopes as plain lists and dicts, for
the tests to compare."""


def series(envelope):
    """The chart's series: (label, xs, ys, zs) of each."""
    return [(m.label, list(m.points_x), list(m.points_y), list(m.points_z)) for m in envelope.chart.metrics]


def xyz(payload):
    """The 3-D plot's point lists."""
    return list(payload.points_X), list(payload.points_Y), list(payload.points_Z)


def labels(wedges):
    """The pie chart's labels and values, as the object holds them."""
    return dict(wedges.proto.pie.pielabels)
