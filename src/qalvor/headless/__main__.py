"""python -m qalvor.headless [--host H] [--port P] [--port-file F] ..."""
import argparse
import os
import signal
import sys
import tempfile
import threading

from . import models
from .fileio import write_atomic
from .server import IDLE_TIMEOUT, LOG_BYTES, MAX_LINKS, make_engine

DEFAULT_ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")


def parse_args(argv=None):
    p = argparse.ArgumentParser(prog="python -m qalvor.headless",
                                description="The headless Qalvor Engine: keeps the scene in memory and "
                                            "answers every request of the engine protocol.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=7391, help="port to listen on (default 7391; 0 picks a free one)")
    p.add_argument("--port-file", metavar="PATH", help="write the bound port to PATH once listening")
    p.add_argument("--assets", metavar="DIR", default=DEFAULT_ASSETS,
                   help="the engine's asset folder, where relative load paths point (default: the package's)")
    p.add_argument("--save-root", metavar="DIR", action="append",
                   help="a folder the engine may write scene files into (repeatable; default: the working "
                        "directory and the system temp folder)")
    p.add_argument("--log", metavar="FILE", help="write one JSON line per envelope received")
    p.add_argument("--summary", metavar="FILE", help="write a JSON summary of the scene at exit and on demand")
    p.add_argument("--machine", metavar="TOKEN",
                   help="machine token to report in HELLO (another value than the client's makes the "
                        "engine remote)")
    p.add_argument("--quiet", action="store_true", help="no console log")
    p.add_argument("--log-mb", type=int, default=LOG_BYTES >> 20, metavar="MB",
                   help="envelopes the log keeps in memory, in MB; older ones are dropped (default %(default)s)")
    p.add_argument("--idle-timeout", type=float, default=IDLE_TIMEOUT, metavar="SECONDS",
                   help="close a link that sends nothing for this long (default %(default)g; 0: never)")
    p.add_argument("--max-links", type=int, default=MAX_LINKS, metavar="N",
                   help="links served at once; more are refused with an ERROR (default %(default)s)")
    p.add_argument("--model-threads", type=int, default=0, metavar="N",
                   help="threads one model run may use (default 0: ONNX Runtime's choice, the machine's cores)")
    p.add_argument("--preload-models", action="store_true",
                   help="import onnx and onnxruntime in the background at start, so the first model "
                        "does not wait for them")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port %d is not a port number" % args.port)
    for name in ("log_mb", "idle_timeout", "model_threads"):
        if getattr(args, name) < 0:
            p.error("--%s may not be negative" % name.replace("_", "-"))
    if args.max_links < 1:
        p.error("--max-links must be at least 1")
    return args


def _preload():
    import onnx  # noqa: F401
    import onnxruntime  # noqa: F401


def main(argv=None):
    args = parse_args(argv)
    save_roots = args.save_root or [os.getcwd(), tempfile.gettempdir()]
    models.RUN_THREADS["intra_op"] = args.model_threads
    engine = make_engine(args.assets, save_roots, log_path=args.log, summary_path=args.summary,
                         quiet=args.quiet, machine=args.machine, log_bytes=args.log_mb << 20,
                         idle_timeout=args.idle_timeout, max_links=args.max_links)
    if args.preload_models:
        threading.Thread(target=_preload, name="preload-models", daemon=True).start()
    try:
        host, port = engine.bind(args.host, args.port)
    except OSError as exc:
        print("qalvor headless engine: cannot listen on %s:%d: %s" % (args.host, args.port, exc.strerror or exc),
              file=sys.stderr)
        return 1
    if host not in ("127.0.0.1", "::1", "localhost"):
        print("qalvor headless engine: WARNING: listening on %s: the engine has no authentication; anyone "
              "who can reach port %d can drive the scene and read what it is sent" % (host, port),
              file=sys.stderr, flush=True)
    engine.commands.files.clean()
    if args.port_file:
        write_atomic(args.port_file, "%d\n" % port)
    if not args.quiet:
        print("qalvor headless engine listening on %s:%d (assets %s)" % (host, port, args.assets), flush=True)

    def stop(signum, frame):
        engine.shutdown()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        engine.serve_forever()
    finally:
        if args.port_file:
            try:
                os.unlink(args.port_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
