#!/usr/bin/env python3
"""Look at the n-dimensional array files that ruvovera3's fwrite_ndarray writes.

A file is a sequence of records with nothing between them. One record is

    int32 d                   number of dimensions, 0 to 32
    int32 extents[d]          one per dimension, none negative
    float32 elements[m]       m = product of the extents: 0 when an extent is
                              0, 1 when d is 0 (the 0-dimensional record)

all little-endian (the byte order of the x86-64 hosts that write them), with
no header, padding or checksum. The format does not say which extent varies
fastest; this tool reads the elements in C order (the last extent fastest)
unless told --order F.

Command line (exit status 0 on success, 2 for a missing or unreadable file, a
bad record or a bad argument, with a message on standard error), as
ruvovera3-ndarray when installed (by the library's `cmake --install`, or by
`pip install ./tools`) or as tools/ruvovera3_ndarray.py in the source tree:

    ruvovera3-ndarray info FILE
    ruvovera3-ndarray to-npy FILE OUT.npy [--record K] [--order C|F]
    ruvovera3-ndarray plot FILE OUT.png [--record K] [--overlay uniform|normal]
                                        [--image] [--bins N] [--log] [--order C|F]
    ruvovera3-ndarray --version

Reading a file needs NumPy (--version and --help do not), and plot Matplotlib.

As a module: read(path) gives every record as a NumPy array (arrays(path) one
at a time, as info reads them), load(path, k) one of them; scan(path) lists
the records without reading their elements; statistics(array) summarises one.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from dataclasses import dataclass
from typing import Iterator

__version__ = "0.1.0"  # the library's version (its CMake project's)

PROG = "ruvovera3_ndarray"
# With the interpreter that runs the tool: an installed command's may not be
# the one on PATH.
INSTALL_HINT = f"{sys.executable or 'python3'} -m pip install numpy matplotlib"

try:
    import numpy as np
    # A removed or hidden install can leave an empty namespace package that
    # imports without error; it is as missing as no package at all.
    np.ndarray
except (ImportError, AttributeError):
    # Only reading a file needs it: --version and --help work without, and
    # the commands that read say in one line what to install.
    np = None
NUMPY_MISSING = f"NumPy is missing; install the tool's requirements with: {INSTALL_HINT}"

MAX_DIMS = 32
INT32 = "<i4"
FLOAT32 = "<f4"
ELEMENT_BYTES = 4


def _need_numpy() -> None:
    if np is None:
        raise ImportError(f"{PROG} needs NumPy: {INSTALL_HINT}")


class FormatError(ValueError):
    """A record that breaks the format: bad counts, negative extents, or
    fewer bytes than the record needs."""


@dataclass(frozen=True)
class Record:
    """Where one record lies in its file and what it holds."""

    index: int
    offset: int  # byte offset of the record's dimension count
    shape: tuple[int, ...]
    count: int  # number of elements
    data_offset: int  # byte offset of the first element

    @property
    def ndims(self) -> int:
        return len(self.shape)

    @property
    def nbytes(self) -> int:
        return self.data_offset - self.offset + ELEMENT_BYTES * self.count


def scan(path: str | os.PathLike) -> Iterator[Record]:
    """Yields the records of the file in order, reading headers only.

    Raises OSError when the file cannot be opened and FormatError at the first
    bad record (the records before it have been yielded by then)."""
    _need_numpy()
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        index = 0
        offset = 0
        while offset < size:
            def bad(what: str) -> FormatError:
                return FormatError(f"record {index} at byte {offset}: {what}")

            left = size - offset
            if left < 4:
                raise bad(f"truncated: {left} byte(s) where the number of dimensions needs 4")
            ndims = int(np.frombuffer(f.read(4), dtype=INT32)[0])
            if ndims < 0 or ndims > MAX_DIMS:
                raise bad(f"bad number of dimensions {ndims} (0 to {MAX_DIMS} allowed)")
            left -= 4
            if left < 4 * ndims:
                raise bad(f"truncated: {ndims} extents need {4 * ndims} bytes, {left} remain")
            shape = tuple(int(e) for e in np.frombuffer(f.read(4 * ndims), dtype=INT32))
            left -= 4 * ndims
            for d, extent in enumerate(shape):
                if extent < 0:
                    raise bad(f"extent {d} is negative ({extent})")
            count = math.prod(shape)  # 1 for no dimensions, exact for any size
            if ELEMENT_BYTES * count > left:
                raise bad(f"truncated: shape {format_shape(shape)} needs {count} elements "
                          f"({ELEMENT_BYTES * count} bytes), {left} bytes remain")
            data_offset = offset + 4 + 4 * ndims
            yield Record(index, offset, shape, count, data_offset)
            offset = data_offset + ELEMENT_BYTES * count
            f.seek(offset)
            index += 1


def find(path: str | os.PathLike, index: int) -> Record:
    """The record of that index. IndexError names how many records there are."""
    if index < 0:
        raise IndexError(f"record {index} does not exist: records count from 0")
    n = 0
    for record in scan(path):
        if record.index == index:
            return record
        n += 1
    raise IndexError(f"record {index} does not exist: the file holds {n} record(s)")


def read(path: str | os.PathLike, order: str = "C") -> list[np.ndarray]:
    """Every record of the file, in order, as a float32 NumPy array of its
    shape (0-dimensional for a 0-dimensional record, empty for an extent of
    0); the elements in C order, the last extent varying fastest, or in F
    order, the first.

    Raises OSError when the file cannot be opened and FormatError for a bad
    record, which then gives no arrays at all."""
    return list(arrays(path, order))


def arrays(path: str | os.PathLike, order: str = "C") -> Iterator[np.ndarray]:
    """The arrays read() gives, one at a time, so that a file larger than
    memory can be walked through. Raises as scan() does, after the arrays of
    the records before the bad one."""
    for record in scan(path):
        yield read_record(path, record, order)


def read_record(path: str | os.PathLike, record: Record, order: str = "C") -> np.ndarray:
    """The elements of one record that scan() found, as read() gives them."""
    _need_numpy()
    if record.count == 0:
        return np.zeros(record.shape, dtype=FLOAT32)
    flat = np.fromfile(path, dtype=FLOAT32, count=record.count, offset=record.data_offset)
    if flat.size != record.count:  # the file shrank since it was scanned
        raise FormatError(f"record {record.index} at byte {record.offset}: truncated")
    return flat.reshape(record.shape, order=order)


def load(path: str | os.PathLike, index: int = 0, order: str = "C") -> np.ndarray:
    """Record `index` of the file as a NumPy array."""
    return read_record(path, find(path, index), order)


def statistics(data: np.ndarray) -> dict:
    """min, max, mean and standard deviation (population) of the finite
    elements, accumulated in double precision, and how many elements were
    not finite. The four are None when no element is finite."""
    flat = np.asarray(data).reshape(-1)
    finite = np.isfinite(flat)
    nonfinite = int(flat.size - np.count_nonzero(finite))
    values = flat if nonfinite == 0 else flat[finite]
    if values.size == 0:
        return {"min": None, "max": None, "mean": None, "std": None, "nonfinite": nonfinite}
    return {
        "min": float(values.min()),
        "max": float(values.max()),
        "mean": float(values.mean(dtype=np.float64)),
        "std": float(values.std(dtype=np.float64)),
        "nonfinite": nonfinite,
    }


def format_shape(shape: tuple[int, ...]) -> str:
    return "[" + ", ".join(str(e) for e in shape) + "]"


# ---- Command line -------------------------------------------------------------


class UsageError(Exception):
    """A request that the record cannot satisfy (exit status 2)."""


def _info(args: argparse.Namespace) -> None:
    columns = ("record", "dims", "shape", "elements", "min", "max", "mean", "std")
    widths = (6, 4, 14, 10, 14, 14, 14, 14)

    def line(cells) -> str:
        return "  ".join(str(c).rjust(w) if i != 2 else str(c).ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    # Every record is read before anything is printed: a missing or bad file
    # leaves standard output empty, with only the error on standard error.
    rows = []
    for index, data in enumerate(arrays(args.file)):
        stats = statistics(data)
        values = [("-" if stats[k] is None else f"{stats[k]:.7g}") for k in ("min", "max", "mean", "std")]
        row = line([index, data.ndim, format_shape(data.shape), data.size, *values])
        if stats["nonfinite"]:
            row += f"  ({stats['nonfinite']} non-finite element(s) left out of the statistics)"
        rows.append(row)
    print(f"{args.file}: elements in C order, the last extent varying fastest (to-npy and plot: --order F "
          f"for the first)")
    print(line(columns))
    for row in rows:
        print(row)
    print(f"{len(rows)} record(s)")


def _to_npy(args: argparse.Namespace) -> None:
    record = find(args.file, args.record)
    data = read_record(args.file, record, args.order)
    try:
        with open(args.out, "wb") as f:  # a file object: np.save adds no suffix
            np.save(f, data)
    except OSError as e:
        raise UsageError(f"cannot write {args.out}: {e.strerror or e}") from e
    print(f"{args.out}: record {record.index}, shape {format_shape(record.shape)}, float32")


def _plot(args: argparse.Namespace) -> None:
    record = find(args.file, args.record)
    if args.image and record.ndims != 2:
        raise UsageError(f"{args.file}: --image needs a 2-dimensional record; record {record.index} has "
                         f"{record.ndims} dimension(s)")
    data = read_record(args.file, record, args.order)
    stats = statistics(data)
    if stats["min"] is None:
        raise UsageError(f"{args.file}: record {record.index} holds no finite element to plot")

    try:
        import matplotlib
    except ImportError:
        raise UsageError(f"Matplotlib is missing; install the tool's requirements with: {INSTALL_HINT}") from None

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 6))
    name = os.path.basename(os.fspath(args.file))
    if args.image:
        figure_image(ax, data, stats, f"{name}, record {record.index}")
    else:
        figure_histogram(ax, data, args.bins, args.overlay, f"{name}, record {record.index}", log=args.log)
    try:
        fig.savefig(args.out, dpi=100)
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot write {args.out}: {e}") from e
    finally:
        plt.close(fig)
    print(f"{args.out}: record {record.index}, {'image' if args.image else 'histogram'}")


def figure_histogram(ax, data: np.ndarray, bins: int, overlay: str | None, title: str, log: bool = False) -> None:
    """A density histogram of the finite elements, with the uniform density on
    [0, 1] or the standard normal density drawn over it when asked; log puts
    the density axis on a log scale, where sparse tails show."""
    flat = data.reshape(-1)
    values = flat[np.isfinite(flat)]
    ax.hist(values, bins=bins, density=True, log=log, color="tab:blue", alpha=0.7,
            label=f"{values.size} elements")
    lo, hi = ax.get_xlim()
    if overlay == "uniform":
        x = np.array([min(lo, 0.0), 0.0, 0.0, 1.0, 1.0, max(hi, 1.0)])
        ax.plot(x, [0, 0, 1, 1, 0, 0], color="tab:red", label="uniform density on [0, 1]")
    elif overlay == "normal":
        x = np.linspace(min(lo, -4.0), max(hi, 4.0), 801)
        ax.plot(x, np.exp(-0.5 * x * x) / math.sqrt(2 * math.pi), color="tab:red",
                label="standard normal density")
    ax.set_xlabel("value")
    ax.set_ylabel("density (log scale)" if log else "density")
    ax.set_title(f"{title}: histogram")
    ax.legend()


def figure_image(ax, data: np.ndarray, stats: dict, title: str) -> None:
    """A 2-D record as an image: row index down, column index across. Large
    records are shown by every k-th row and column."""
    step = max(1, math.ceil(max(data.shape) / 1000))
    shown = data[::step, ::step]
    im = ax.imshow(shown, cmap="viridis", vmin=stats["min"], vmax=stats["max"], interpolation="nearest",
                   extent=(0, data.shape[1], data.shape[0], 0), aspect="auto")
    ax.figure.colorbar(im, ax=ax)
    ax.set_xlabel("index 1")
    ax.set_ylabel("index 0")
    ax.set_title(f"{title}: image" + (f" (one row and column in {step})" if step > 1 else ""))


def _non_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {value}")
    return value


def _positive(text: str) -> int:
    value = _non_negative(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, description="Look at ruvovera3's n-dimensional array files.")
    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = sub.add_parser("info", help="list every record with its shape and statistics",
                          description="Lists every record with its shape and statistics. The elements are "
                                      "taken in C order, the last extent varying fastest (to-npy and plot: "
                                      "--order F for the first); the format itself does not say.")
    info.add_argument("file", metavar="FILE")
    info.set_defaults(run=_info)

    def record_options(q: argparse.ArgumentParser) -> None:
        q.add_argument("--record", type=_non_negative, default=0, metavar="K",
                       help="which record, counting from 0 (default 0)")
        q.add_argument("--order", choices=("C", "F"), default="C",
                       help="element order: C, the last extent fastest (default), or F, the first")

    npy = sub.add_parser("to-npy", help="convert a record to NumPy's .npy format")
    npy.add_argument("file", metavar="FILE")
    npy.add_argument("out", metavar="OUT.npy")
    record_options(npy)
    npy.set_defaults(run=_to_npy)

    plot = sub.add_parser("plot", help="draw a record as a histogram, or a 2-D record as an image")
    plot.add_argument("file", metavar="FILE")
    plot.add_argument("out", metavar="OUT.png")
    record_options(plot)
    plot.add_argument("--overlay", choices=("uniform", "normal"),
                      help="draw the uniform density on [0, 1] or the standard normal density over the histogram")
    plot.add_argument("--image", action="store_true", help="draw a 2-D record as an image instead")
    plot.add_argument("--bins", type=_positive, default=100, metavar="N", help="histogram bins (default 100)")
    plot.add_argument("--log", action="store_true",
                      help="a log scale for the histogram's density axis (the tails show there)")
    plot.set_defaults(run=_plot)
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)  # exits with status 2 on a bad argument
    if np is None:
        return _fail(NUMPY_MISSING)
    if getattr(args, "image", False) and args.overlay:
        parser().error("--overlay applies to the histogram, not to --image")
    if getattr(args, "image", False) and args.log:
        parser().error("--log applies to the histogram, not to --image")
    try:
        args.run(args)
    except FileNotFoundError:
        return _fail(f"{args.file}: no such file")
    except (FormatError, IndexError) as e:
        return _fail(f"{args.file}: {e}")
    except UsageError as e:
        return _fail(str(e))
    except OSError as e:
        return _fail(f"{e.filename or args.file}: {e.strerror or e}")
    return 0


def _fail(message: str) -> int:
    sys.stdout.flush()
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
