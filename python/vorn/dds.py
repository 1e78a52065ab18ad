"""Transforms across processes over DDS: senders, and a receiver that fills a vorn.Buffer.

    import vorn
    import vorn.dds

    domain = vorn.dds.Domain()            # VORN_DOMAIN_ID, or 0
    buffer = vorn.Buffer()
    with vorn.dds.TransformReceiver(buffer, domain):
        ...                               # buffer fills from its own thread

    sender = vorn.dds.TransformSender(domain)
    sender.send(vorn.Transform([1, 0, 0], [0, 0, 0, 1], vorn.Time.now(), "map", "robot"))

Present when the package was built with the DDS library (Cyclone DDS found at build time).
"""

from ._vorn_dds import (
    Domain,
    ReceivedBatch,
    SenderStats,
    StaticTransformSender,
    TransformReceiver,
    TransformSender,
)

__all__ = [
    "Domain",
    "ReceivedBatch",
    "SenderStats",
    "StaticTransformSender",
    "TransformReceiver",
    "TransformSender",
]
