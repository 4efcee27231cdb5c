"""HAProxy in front of quorel-pop3d: the client that the PROXY header names is the one the
server logs, over version 2 on the main port and version 1 on a further listener."""

import os
import socket
import subprocess
import time
import unittest

import pop3harness
from pop3harness import Pop3Server

SERVER = pop3harness.server_binary()
HAPROXY = pop3harness.require_program("haproxy")


def listening(port):
    """Whether something listens on 127.0.0.1:port, from the kernel's table (a probe
    connection would itself reach the server through the balancer)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(line.split()[1] == wanted and line.split()[3] == "0A"
                   for line in list(table)[1:])


class HaproxyTest(unittest.TestCase):
    def setUp(self):
        self.further = pop3harness.free_port()
        self.server = Pop3Server(SERVER, ["--proxy-protocol", "--proxy-from", "127.0.0.1",
                                          "--listen", f"{self.further}:none:proxy"]).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.server.maildrop()
        self.v2 = pop3harness.free_port()
        self.v1 = pop3harness.free_port()
        config = os.path.join(self.server.tmp, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(f"""global
  maxconn 64
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend v2
  bind 127.0.0.1:{self.v2}
  default_backend pop3_v2
frontend v1
  bind 127.0.0.1:{self.v1}
  default_backend pop3_v1
backend pop3_v2
  server main 127.0.0.1:{self.server.port} send-proxy-v2
backend pop3_v1
  server further 127.0.0.1:{self.further} send-proxy
""")
        check = subprocess.run([HAPROXY, "-c", "-f", config], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=30, check=False)
        if check.returncode != 0:
            print("SKIP: haproxy cannot run here:\n" + check.stdout.decode(errors="replace"))
            raise unittest.SkipTest("haproxy cannot run here")
        self.haproxy = subprocess.Popen([HAPROXY, "-db", "-f", config],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_haproxy)
        deadline = time.monotonic() + 20
        while not (listening(self.v2) and listening(self.v1)):
            if self.haproxy.poll() is not None:
                self.fail("haproxy ended:\n" + self.haproxy.stdout.read().decode(errors="replace"))
            self.assertLess(time.monotonic(), deadline, "haproxy did not listen")
            time.sleep(0.05)

    def stop_haproxy(self):
        self.haproxy.terminate()
        try:
            self.haproxy.wait(10)
        except subprocess.TimeoutExpired:
            self.haproxy.kill()
            self.haproxy.wait()
        self.haproxy.stdout.close()

    def session(self, port, source):
        """A whole POP3 session through the balancer from the loopback address source."""
        client = socket.create_connection(("127.0.0.1", port), timeout=10,
                                          source_address=(source, 0))
        with client, client.makefile("rwb") as stream:
            self.assertTrue(stream.readline().startswith(b"+OK "))
            stream.write(f"USER {Pop3Server.USER}\r\nPASS {Pop3Server.PASSWORD}\r\n"
                         "STAT\r\nQUIT\r\n".encode())
            stream.flush()
            self.assertEqual(stream.readline(), b"+OK please send the PASS\r\n")
            self.assertTrue(stream.readline().startswith(b"+OK 3 messages"))
            self.assertTrue(stream.readline().startswith(b"+OK 3 "))
            self.assertTrue(stream.readline().startswith(b"+OK"))

    def test_the_balancers_client_is_logged_and_served(self):
        for port, source in ((self.v2, "127.0.0.2"), (self.v1, "127.0.0.3")):
            with self.subTest(source=source):
                self.session(port, source)
                self.assertTrue(self.server.wait_for_line("Accept Connection. Host: " + source),
                                "\n".join(self.server.log()))
                self.assertTrue(self.server.wait_for_line("Close Connection. Host: " + source))
        errors = [line for line in self.server.log() if line.startswith("Error")]
        self.assertEqual(errors, [])
        self.assertNotIn("Accept Connection. Host: 127.0.0.1", self.server.log())

    def test_a_peer_that_is_no_trusted_balancer_is_refused_with_one_error_line(self):
        for source, error in (
                ("127.0.0.2", "PROXY protocol header refused: the peer is not a trusted proxy"),
                ("127.0.0.1", "Invalid PROXY protocol header")):
            with self.subTest(source=source):
                client = socket.create_connection(("127.0.0.1", self.server.port), timeout=10,
                                                  source_address=(source, 0))
                with client:
                    # Refused at once or at the first bytes: closed, maybe reset, unanswered.
                    try:
                        client.sendall(b"USER alice\r\n")
                        self.assertEqual(client.recv(100), b"")
                    except ConnectionError:
                        pass
                line = f"Error. Host: {source}: {error}"
                self.assertTrue(self.server.wait_for_line(line), "\n".join(self.server.log()))
                self.assertEqual(self.server.log().count(line), 1)
        self.assertFalse([line for line in self.server.log() if line.startswith("Accept")])


if __name__ == "__main__":
    unittest.main()
