"""What the tests of the camera sources share."""
import dataclasses
import threading

from noisediff.capture.camera import Grabbed
from noisediff.capture.sources import open_source


def ending_of_a_grab(camera, stop, count=1000, after=1, within_s=120):
    """The exception that a grab of COUNT frames from CAMERA ends with, STOP() called once AFTER
    + 1 frames came (None if it ends well); AssertionError if it is still waiting after
    WITHIN_S."""
    said = []

    def grab():
        try:
            for i, _ in enumerate(camera.grab(count)):
                if i == after:
                    stop()
            said.append(None)
        except Exception as e:  # noqa: BLE001 - what the grab ended with is the result
            said.append(e)

    grabbing = threading.Thread(target=grab, daemon=True)
    grabbing.start()
    grabbing.join(within_s)
    assert not grabbing.is_alive(), "the grab is still waiting, %g s on" % within_s
    return said[0]


class SimulatedPixels:
    """CAMERA as it is (its exposures set and read back, its frames' timing, counter and loss)
    but for its frames' samples: the simulated camera's at the exposure read back, and a shutter
    that the simulated light obeys: the simulated camera of the sim: KEYS. Cameras whose own frames
    the probe refuses (a ramp, a noise that does not grow) take a whole series so, over their own
    protocol. KILL() is called once the camera sent AFTER frames."""

    def __init__(self, camera, keys, after=None, kill=None):
        self.camera, self.after, self.kill = camera, after, kill
        self.sim = open_source("sim:" + keys)
        self.sent = 0

    def describe(self):
        return dataclasses.replace(self.camera.describe(), has_shutter=True)

    def set_exposure(self, seconds):
        seconds = self.camera.set_exposure(seconds)
        self.sim.set_exposure(seconds)
        return seconds

    def set_gain(self, gain):
        return self.camera.set_gain(gain)

    def set_dark(self, dark):
        self.sim.set_dark(dark)

    def grab(self, count):
        for grabbed in self.camera.grab(count):
            self.sent += 1
            if self.sent == self.after:
                self.kill()
            frame = next(self.sim.grab(1)).frame
            yield Grabbed(frame, *list(vars(grabbed).values())[1:])

    def close(self):
        self.camera.close()
