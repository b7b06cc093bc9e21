# The compiled core: the tool's reader and exact statistics.
import os
from typing import Any, Dict, Tuple, Union

import numpy as np
import numpy.typing as npt

from noisediff.errors import PgmError as PgmError

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__version__: str
diff_offset: int
max_dimension: int

def read_pgm(path: _Path, max_dimension: int = ..., *, one_byte: bool = ...
             ) -> Tuple[npt.NDArray[np.uint16], int]: ...
def difference_stats(first: npt.ArrayLike, second: npt.ArrayLike) -> Tuple[float, float]: ...
def frame_sum(frame: npt.ArrayLike) -> int: ...
def stack_add(sum: npt.NDArray[np.uint64], square_sum: npt.NDArray[np.uint64],
              frame: npt.ArrayLike) -> int: ...
def stack_statistics(sum: npt.NDArray[np.uint64], square_sum: npt.NDArray[np.uint64],
                     frames: int) -> Dict[str, Any]: ...
