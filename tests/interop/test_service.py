"""The systemd unit of the repository, checked by systemd-analyze verify."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pop3harness

SERVER = pop3harness.server_binary()
UNIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "dist",
                    "quorel-pop3d.service")


class ServiceUnitTest(unittest.TestCase):
    def test_systemd_analyze_verify_finds_nothing_to_say(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            print("SKIP: systemd-analyze is not installed (scripts/bootstrap installs systemd)")
            sys.exit(pop3harness.SKIP)
        with open(UNIT) as f:
            text = f.read()
        # verify checks that the program exists: the one just built stands in for the
        # installed one.
        self.assertIn("ExecStart=/usr/local/bin/quorel-pop3d ", text)
        text = text.replace("/usr/local/bin/quorel-pop3d", os.path.abspath(SERVER))
        with tempfile.TemporaryDirectory() as folder:
            unit = os.path.join(folder, "quorel-pop3d.service")
            with open(unit, "w") as f:
                f.write(text)
            result = subprocess.run([analyze, "verify", unit], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=120, check=False)
        output = result.stdout.decode(errors="replace")
        if result.returncode != 0 and "quorel-pop3d.service" not in output:
            # It could not run here at all (no manager state in a container), not a finding.
            print("SKIP: systemd-analyze verify cannot run here:\n" + output)
            sys.exit(pop3harness.SKIP)
        self.assertEqual(result.returncode, 0, output)
        # Unknown or misspelt settings are only warned about.
        self.assertEqual(output.strip(), "", output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
