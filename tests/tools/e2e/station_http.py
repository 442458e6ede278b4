"""Hostile requests to the station page; see station_http.sh."""
import os
import socket
import sys
import time
import urllib.parse

SENDING = urllib.parse.urlparse(os.environ["SENDING"])
LISTENING = urllib.parse.urlparse(os.environ["LISTENING"])


def raw(url, request, read=True, timeout=10):
    """Sends request bytes as they are (no client-side path clean-up)."""
    s = socket.create_connection((url.hostname, url.port), timeout=timeout)
    s.sendall(request)
    if not read:
        return s
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    s.close()
    return data


def status(response):
    return int(response.split(b" ", 2)[1])


def get(url, path, host=None):
    host = host or f"{url.hostname}:{url.port}".encode()
    return raw(url, b"GET " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")


def post(url, path, body, headers=b"", host=None):
    host = host or f"{url.hostname}:{url.port}".encode()
    head = (b"POST " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n" +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n" + headers + b"\r\n")
    s = raw(url, head, read=False)
    try:
        s.sendall(body)
    except OSError:
        pass  # the server may refuse before reading it all
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    s.close()
    return data


def viewer(url, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect((url.hostname, url.port))
    s.sendall(b"GET /events HTTP/1.1\r\nHost: " + f"{url.hostname}:{url.port}".encode() + b"\r\n\r\n")
    head = s.recv(200)
    return s, status(head)


def downloads():
    for path in [b"/files/../../../../etc/passwd", b"/files/..%2f..%2f..%2fetc%2fpasswd",
                 b"/files/%2e%2e%2f%2e%2e%2fetc%2fpasswd", b"/files/secret.txt",
                 b"/files/%2e%2e", b"/files/", b"/files/secret.txt%00.bin",
                 b"/../../etc/passwd"]:
        r = get(SENDING, path)
        assert status(r) in (400, 404), (path, r[:80])
        assert b"root:" not in r and b"not received" not in r, path


def rebinding():
    # A page whose name was pointed at this machine reads nothing.
    for path in [b"/", b"/events", b"/files/secret.txt"]:
        r = get(SENDING, path, host=f"rebind.example:{SENDING.port}".encode())
        assert status(r) == 403, (path, r[:80])


def uploads():
    ok_headers = b"X-Chorus-Send: 1\r\n"
    # Bigger than the limit: refused, and nothing queued.
    r = post(SENDING, b"/send?name=big.bin", b"x" * (3 << 20), ok_headers)
    assert status(r) == 413, r[:80]
    # Another site's page cannot add the header, nor reach us by a name
    # pointed at this machine.
    assert status(post(SENDING, b"/send?name=a.txt", b"hello")) == 403
    assert status(post(SENDING, b"/send?name=a.txt", b"hello", ok_headers,
                       host=b"evil.example:80")) == 403
    assert status(post(SENDING, b"/send?name=", b"hello", ok_headers)) == 400
    assert status(post(SENDING, b"/send?name=..%2F..%2F", b"hello", ok_headers)) == 400
    # Not started with sending allowed.
    assert status(post(LISTENING, b"/send?name=a.txt", b"hello", ok_headers)) == 403
    # The server still answers.
    assert status(get(SENDING, b"/")) == 200


def wait_for_a_slot(seconds, every, failure):
    # A new viewer gets in (and leaves at once) within seconds.
    deadline = time.monotonic() + seconds
    while True:
        s, code = viewer(SENDING)
        s.close()
        if code == 200:
            return
        assert time.monotonic() < deadline, failure
        time.sleep(every)


def viewers():
    held = [viewer(SENDING) for _ in range(8)]
    codes = sorted(c for _, c in held)
    assert codes.count(200) == 3 and codes.count(503) == 5, codes
    assert status(get(SENDING, b"/")) == 200  # the page still answers
    for s, _ in held:
        s.close()
    # Slots come back when viewers leave.
    wait_for_a_slot(15, 0.5, "viewer slots not released")


def slow_viewers():
    # Three viewers that never read: the server drops them once their
    # buffers fill, and a reading viewer gets in again.
    stuck, deadline = [], time.monotonic() + 15
    while len(stuck) < 3:  # the slots of the last test come back within a second
        s, code = viewer(SENDING, rcvbuf=4096)
        if code == 200:
            stuck.append((s, code))
        else:
            s.close()
            assert time.monotonic() < deadline, "viewer slots not released"
            time.sleep(0.3)
    wait_for_a_slot(60, 1, "slow viewers never dropped")
    for s, _ in stuck:
        s.close()


def main():
    downloads()
    rebinding()
    uploads()
    viewers()
    slow_viewers()


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        import traceback
        traceback.print_exc()
        sys.exit(1)
