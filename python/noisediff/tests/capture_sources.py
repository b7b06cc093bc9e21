"""What the tests of the camera sources share."""
import threading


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
