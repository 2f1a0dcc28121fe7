# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the package's tests.

The tests load the library named by KAVRASDK_LIBRARY (or the system's
libKavraSdk.so.1). Those that need a relay server use the one at
KAVRA_TEST_RELAY=HOST:PORT (loopback; the example configuration's accounts),
or start KAVRA_TEST_RELAY_BIN with relay/example.toml on a free loopback port;
without either they are skipped.
"""

import os
import pathlib
import subprocess
import tempfile
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def relay():
    """(host, port) of a relay server with the example configuration."""
    address = os.environ.get("KAVRA_TEST_RELAY")
    if address:
        host, port = address.rsplit(":", 1)
        yield host, int(port)
        return
    binary = os.environ.get("KAVRA_TEST_RELAY_BIN")
    if not binary:
        pytest.skip("no relay server: set KAVRA_TEST_RELAY=HOST:PORT or KAVRA_TEST_RELAY_BIN")
    with tempfile.TemporaryDirectory() as folder:
        port_file = pathlib.Path(folder, "port")
        server = subprocess.Popen([binary, "--config", str(ROOT / "relay/example.toml"), "--listen", "127.0.0.1:0",
                                   "--status-listen", "off", "--port-file", str(port_file)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not (port_file.exists() and port_file.read_text().split()):
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("the relay server did not start")
                time.sleep(0.05)
            yield "127.0.0.1", int(port_file.read_text().split()[0])
        finally:
            server.terminate()
            server.wait(10)


@pytest.fixture(scope="session")
def tls_relay():
    """(host, port, ca_file) of a relay server with the example configuration
    that serves only TLS, with a certificate for 127.0.0.1 made by
    tests/support/make-tls-certs.sh; needs KAVRA_TEST_RELAY_BIN."""
    binary = os.environ.get("KAVRA_TEST_RELAY_BIN")
    if not binary:
        pytest.skip("no relay server binary: set KAVRA_TEST_RELAY_BIN")
    with tempfile.TemporaryDirectory() as folder:
        certs = pathlib.Path(folder, "certs")
        subprocess.run(["sh", str(ROOT / "tests/support/make-tls-certs.sh"), str(certs)], check=True)
        config = pathlib.Path(folder, "relay.toml")
        text = (ROOT / "relay/example.toml").read_text().replace("[server]\n", "[server]\nplain = false\n", 1)
        config.write_text(text + f'\n[tls]\nlisten = "127.0.0.1:0"\ncert = "{certs}/chain.pem"\n'
                                 f'key = "{certs}/server.key"\n')
        port_file = pathlib.Path(folder, "port")
        server = subprocess.Popen([binary, "--config", str(config), "--tls-listen", "127.0.0.1:0",
                                   "--status-listen", "off", "--port-file", str(port_file)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not (port_file.exists() and len(port_file.read_text().split()) == 4):
                if server.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("the TLS relay server did not start")
                time.sleep(0.05)
            yield "127.0.0.1", int(port_file.read_text().split()[3]), str(certs / "ca.pem"), str(certs)
        finally:
            server.terminate()
            server.wait(10)
