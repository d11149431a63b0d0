"""How far a streak drawn from one white pixel reaches: the bounding box of the pixels
whose green is at least 1 % of the brightest, measured along the streak's angle.
Weighted by alpha, so that pixels a tool leaves transparent (with whatever colour) do
not count. Runs under the system's Python, with OpenCV to read any tool's TIFF.

    streak_extent.py IMAGE ANGLE
"""

import math
import sys

import cv2
import numpy as np


def main():
    image = cv2.imread(sys.argv[1], cv2.IMREAD_UNCHANGED)
    if image is None:
        sys.exit("cannot read " + sys.argv[1])
    angle = math.radians(float(sys.argv[2]))
    image = image.astype(np.float64)
    value = image[..., 1] * (image[..., 3] / image[..., 3].max() if image.shape[2] == 4 else 1.0)
    ys, xs = np.nonzero(value >= 0.01 * value.max())
    width = xs.max() - xs.min()
    height = ys.max() - ys.min()
    # The longer side of the box, over the angle's share of it, is the reach along it.
    reach = width / abs(math.cos(angle)) if abs(math.cos(angle)) >= abs(math.sin(angle)) else height / abs(math.sin(angle))
    print("%.1f" % reach)


if __name__ == "__main__":
    main()
