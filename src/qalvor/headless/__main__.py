"""python -m qalvor.headless [--host H] [--port P] [--port-file F] ..."""
import argparse
import os
import signal
import sys
import tempfile

from .fileio import write_atomic
from .server import make_engine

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
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port %d is not a port number" % args.port)
    return args


def main(argv=None):
    args = parse_args(argv)
    save_roots = args.save_root or [os.getcwd(), tempfile.gettempdir()]
    engine = make_engine(args.assets, save_roots, log_path=args.log, summary_path=args.summary,
                         quiet=args.quiet, machine=args.machine)
    try:
        host, port = engine.bind(args.host, args.port)
    except OSError as exc:
        print("qalvor headless engine: cannot listen on %s:%d: %s" % (args.host, args.port, exc.strerror or exc),
              file=sys.stderr)
        return 1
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
