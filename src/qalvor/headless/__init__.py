"""The headless engine: a local server that speaks the engine protocol, keeps the
scene in memory and answers every request (run it with `python -m qalvor.headless`).

`qalvor.headless.client` starts it from tools and tests and speaks its CONTROL commands.
"""
