"""The OpenCV peer of the comparison: filter2D with a normalised line kernel, centred,
at a given length and angle (degrees from +x towards +y, rows growing down), on every
channel at the file's own depth. Run as its own process with the system's Python, which
is where Debian's python3-opencv lives.

    opencv_line_blur.py IN OUT LENGTH ANGLE THREADS
"""

import math
import sys

import cv2
import numpy as np


def line_kernel(length, angle):
    # Odd size so that the line's middle falls on the kernel's anchor.
    size = int(math.ceil(length)) | 1
    kernel = np.zeros((size, size), np.float32)
    c = (size - 1) / 2.0
    dx = math.cos(math.radians(angle)) * (length - 1) / 2.0
    dy = math.sin(math.radians(angle)) * (length - 1) / 2.0
    # Coordinates in 1/16 pixel (shift 4), anti-aliased: a smooth line, not a staircase.
    p0 = (int(round((c - dx) * 16)), int(round((c - dy) * 16)))
    p1 = (int(round((c + dx) * 16)), int(round((c + dy) * 16)))
    cv2.line(kernel, p0, p1, 1.0, 1, cv2.LINE_AA, 4)
    return kernel / kernel.sum()


def main():
    src, dst, length, angle, threads = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
    cv2.setNumThreads(threads)
    image = cv2.imread(src, cv2.IMREAD_UNCHANGED)
    if image is None:
        sys.exit("cannot read " + src)
    out = cv2.filter2D(image, -1, line_kernel(length, angle), borderType=cv2.BORDER_REPLICATE)
    if not cv2.imwrite(dst, out, [cv2.IMWRITE_TIFF_COMPRESSION, 1]):
        sys.exit("cannot write " + dst)


if __name__ == "__main__":
    main()
