"""Whether another thread has gone into a call of the module that waits without the GIL.

    from support.waiting import inside_call

    def scan():
        api.scene.scanner.upload_buffer()      # its first call: the one looked for

    thread = threading.Thread(target=scan)
    thread.start()
    while thread.is_alive() and not inside_call(thread, scan):
        time.sleep(0.001)                      # a handshake: no time is assumed

Asked from a thread that holds the GIL, a thread whose frame of `function` stands at its first
call, or past it, has let the GIL go inside that call (or has made it): a call of the module
that runs no Python code before it waits, as a scan, a reload, a validation or a buffer call do
before their turns, then waits.
"""
import dis
import sys


def _first_call(function):
    return next(i.offset for i in dis.get_instructions(function) if i.opname == "CALL")


def inside_call(thread, function):
    """Whether `thread` runs `function` and has reached its first call, or gone past it."""
    frame = sys._current_frames().get(thread.ident)
    while frame is not None and frame.f_code is not function.__code__:
        frame = frame.f_back
    return frame is not None and frame.f_lasti >= _first_call(function)
