"""Seats of floating licenses from a nivralic license server.

    import nivralic

    with nivralic.lease("Acme CAD", "12.1") as seat:
        print("holding", seat.id)
        run_the_application()

A thin layer over libnivralic (loaded from $NIVRALIC_LIBRARY, else as
libnivralic.so.1): the library's thread sends the heartbeats, resumes a lease
whose connection drops, and calls on_event(lease, event, code_name, message)
from that thread. A refusal raises nivralic.Error with the server's reason.
"""

import ctypes
import os

__all__ = ["Client", "Lease", "Error", "lease", "check_borrowed", "RESUMED", "ENDED", "LOST"]

RESUMED, ENDED, LOST = 1, 2, 3
_NO_SERVER = 41  # NIVRALIC_NO_SERVER

_library = ctypes.CDLL(os.environ.get("NIVRALIC_LIBRARY") or "libnivralic.so.1")

_Callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


class _Options(ctypes.Structure):
    _fields_ = [
        ("user", ctypes.c_char_p),
        ("host", ctypes.c_char_p),
        ("release_date", ctypes.c_char_p),
        ("wait_seconds", ctypes.c_int),
        ("timeout_ms", ctypes.c_int),
        ("not_resumable", ctypes.c_int),
        ("callback", _Callback),
        ("user_data", ctypes.c_void_p),
        ("session_token", ctypes.c_char_p),
        ("heartbeat_interval_ms", ctypes.c_int),
        ("protocol", ctypes.c_int),
    ]


def _declare(name, result, *arguments):
    function = getattr(_library, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_client_new = _declare("nivralic_client_new", ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t)
_client_set_tls = _declare("nivralic_client_set_tls", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p,
                           ctypes.c_char_p, ctypes.c_char_p)
_client_cancel = _declare("nivralic_client_cancel", None, ctypes.c_void_p)
_client_free = _declare("nivralic_client_free", None, ctypes.c_void_p)
_acquire = _declare("nivralic_acquire", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                    ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p))
_release = _declare("nivralic_release", ctypes.c_int, ctypes.c_void_p)
_lease_id = _declare("nivralic_lease_id", ctypes.c_char_p, ctypes.c_void_p)
_lease_status = _declare("nivralic_lease_status", ctypes.c_int, ctypes.c_void_p)
_borrow = _declare("nivralic_borrow", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                   ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p))
_return = _declare("nivralic_return", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                   ctypes.POINTER(_Options))
_check_borrowed = _declare("nivralic_check_borrowed", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                           ctypes.POINTER(_Options))
_lease_borrowed_until = _declare("nivralic_lease_borrowed_until", ctypes.c_longlong, ctypes.c_void_p)
_lease_set_idle = _declare("nivralic_lease_set_idle", ctypes.c_int, ctypes.c_void_p, ctypes.c_int)
_retry_after = _declare("nivralic_retry_after", ctypes.c_int)
_code_name = _declare("nivralic_code_name", ctypes.c_char_p, ctypes.c_int)
_last_message = _declare("nivralic_last_message", ctypes.c_char_p)
_last_answer = _declare("nivralic_last_answer", ctypes.c_char_p)


def _text(value):
    return value.decode("utf-8", "replace") if value is not None else ""


def _bytes(value):
    return value.encode("utf-8") if value is not None else None


def last_answer():
    """The server's answer to this thread's last acquire, as it came (JSON text); "" when none came."""
    return _text(_last_answer())


def code_name(code):
    """The protocol's reason word for a code ("all_taken"), or the library's own name."""
    return _text(_code_name(code))


class Error(Exception):
    """A call that failed: name is the reason ("all_taken", "connection_lost", ...)."""

    def __init__(self, code, message, retry_after=0):
        super().__init__(f"{code_name(code)}: {message}")
        self.code = code
        self.name = code_name(code)
        self.message = message
        self.retry_after = retry_after


class Lease:
    """A held seat; release() gives it back (also on leaving a with block)."""

    def __init__(self, handle, callback):
        self._handle = handle
        self._callback = callback  # kept alive while the library may call it
        self.id = _text(_lease_id(handle))

    @property
    def status(self):
        """None while held, else the reason it ended ("admin_removed", ...)."""
        if not self._handle:
            return "released"
        code = _lease_status(self._handle)
        return None if code == 0 else code_name(code)

    @property
    def borrowed_until(self):
        """A borrowed seat's end (seconds since the epoch); 0 for a seat held with heartbeats."""
        return _lease_borrowed_until(self._handle) if self._handle else 0

    def set_idle(self, seconds):
        """The user has been idle this many seconds now (0: active); told to the server with each heartbeat."""
        if self._handle and _lease_set_idle(self._handle, int(seconds)):
            raise ValueError("idle seconds must be 0 or more")

    def release(self):
        if self._handle:
            handle, self._handle = self._handle, None
            _release(handle)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()


class Client:
    """The servers to ask: "host:port,https://host:port", or None to find them."""

    def __init__(self, servers=None, ca_file=None, cert_file=None, key_file=None):
        error = ctypes.create_string_buffer(512)
        self._handle = _client_new(_bytes(servers), error, len(error))
        if not self._handle:
            raise Error(_NO_SERVER, _text(error.value))
        if ca_file or cert_file or key_file:
            code = _client_set_tls(self._handle, _bytes(ca_file), _bytes(cert_file), _bytes(key_file))
            if code:
                message = _text(_last_message())
                self.close()
                raise Error(code, message)

    def acquire(self, product, version, *, user=None, host=None, release_date=None, wait=0, timeout_ms=0,
                resumable=True, on_event=None, session_token=None, heartbeat_interval_ms=0):
        """A Lease, or Error with the server's reason."""
        callback = _Callback(0)
        lease = None
        if on_event:
            def deliver(handle, event, code, message, user_data):
                on_event(lease, event, code_name(code), _text(message))
            callback = _Callback(deliver)
        options = _Options(_bytes(user), _bytes(host), _bytes(release_date), int(wait), int(timeout_ms),
                           0 if resumable else 1, callback, None, _bytes(session_token),
                           int(heartbeat_interval_ms), 0)
        handle = ctypes.c_void_p()
        code = _acquire(self._handle, _bytes(product), _bytes(version), ctypes.byref(options), ctypes.byref(handle))
        if code:
            raise Error(code, _text(_last_message()), _retry_after())
        lease = Lease(handle.value, callback)
        return lease

    def borrow(self, product, version, seconds, *, user=None, host=None, timeout_ms=0):
        """Borrows a seat for up to seconds: a Lease whose borrowed_until says until when; its
        certificate is kept on this machine, and acquire() is served from it with no server."""
        options = _holder_options(user, host, timeout_ms)
        handle = ctypes.c_void_p()
        code = _borrow(self._handle, _bytes(product), _bytes(version), int(seconds), ctypes.byref(options),
                       ctypes.byref(handle))
        if code:
            raise Error(code, _text(_last_message()), _retry_after())
        return Lease(handle.value, None)

    def return_borrowed(self, product, version, *, user=None, host=None, timeout_ms=0):
        """Gives the seat borrowed on this machine for product and version back before its end."""
        options = _holder_options(user, host, timeout_ms)
        code = _return(self._handle, _bytes(product), _bytes(version), ctypes.byref(options))
        if code:
            raise Error(code, _text(_last_message()))

    def cancel(self):
        """Ends every acquire of this client that waits now (from any thread)."""
        _client_cancel(self._handle)

    def close(self):
        if self._handle:
            _client_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        self.close()


def _holder_options(user, host, timeout_ms=0):
    return _Options(_bytes(user), _bytes(host), None, 0, int(timeout_ms), 0, _Callback(0), None, None, 0, 0)


def check_borrowed(certificate, product, version, *, user=None, host=None):
    """Checks a borrow certificate without a server: "ok", or why it is refused ("borrow_expired", ...)."""
    options = _holder_options(user, host)
    return code_name(_check_borrowed(_bytes(certificate), _bytes(product), _bytes(version), ctypes.byref(options)))


class _LeaseScope:
    def __init__(self, product, version, servers, options):
        self._arguments = (product, version, servers, options)
        self._client = None
        self._lease = None

    def __enter__(self):
        product, version, servers, options = self._arguments
        self._client = Client(servers)
        try:
            self._lease = self._client.acquire(product, version, **options)
        except BaseException:
            self._client.close()
            raise
        return self._lease

    def __exit__(self, *exception):
        self._lease.release()
        self._client.close()


def lease(product, version, servers=None, **options):
    """with nivralic.lease("Acme CAD", "12.1") as seat: ... holds a seat for the block."""
    return _LeaseScope(product, version, servers, options)
