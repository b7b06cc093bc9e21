"""What the package's tests share: where the tool and the source tree are, for the tests that
compare with them."""
import os

import pytest


@pytest.fixture
def tool():
    """The noisediff command of this build (NOISEDIFF_TOOL), or a skip where none is named."""
    path = os.environ.get("NOISEDIFF_TOOL")
    if not path:
        pytest.skip("NOISEDIFF_TOOL names no noisediff command")
    return path
