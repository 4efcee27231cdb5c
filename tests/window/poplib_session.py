"""One POP3 session of python3's poplib over implicit TLS: log in, list, read, quit.

Usage: poplib_session.py PORT USER PASSWORD
Prints the SHA-256 of the certificate the server presented, then the message count.
"""

import hashlib
import poplib
import ssl
import sys


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # The window's certificate is self-signed: made by the server itself on first use.
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    client = poplib.POP3_SSL("127.0.0.1", port, context=context, timeout=30)
    certificate = client.sock.getpeercert(binary_form=True)
    client.user(user)
    client.pass_(password)
    count, _ = client.stat()
    client.list()
    for number in range(1, count + 1):
        client.retr(number)
    client.quit()
    print(hashlib.sha256(certificate).hexdigest())
    print(count)


if __name__ == "__main__":
    main()
