"""A third-party stack as receiver: python3-aiortc answers the sender's offer and must get the item
intact. Runs inside a loopback-only network namespace (tests/loopback-only.sh).
Usage: aiortc_receiver_test.py SHARE_HOST
"""
import asyncio
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host candidates; the test network has nothing else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

SHARE_HOST = None


def http(url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


async def receive(base):
    offer = json.loads(await asyncio.to_thread(http, base + "/offer"))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    done = asyncio.get_running_loop().create_future()
    chunks, sizes, texts = [], [], []

    @pc.on("datachannel")
    def on_channel(channel):
        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                texts.append(message)
                if not done.done():
                    done.set_result(message)
            else:
                chunks.append(message)
                sizes.append(len(message))

    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
    await pc.setLocalDescription(await pc.createAnswer())
    answer = {"peerId": offer["peerId"], "type": pc.localDescription.type, "sdp": pc.localDescription.sdp,
              "clientInfo": {"browser": "aiortc", "domain": "test"}}
    reply = await asyncio.to_thread(http, base + "/answer", answer)
    assert reply == b"OK", reply
    end = await asyncio.wait_for(done, 120)
    received = b"".join(chunks)
    await asyncio.to_thread(http, base + "/complete", {"peerId": offer["peerId"], "receivedBytes": len(received)})
    await pc.close()
    return end, received, sizes


class AiortcReceiver(unittest.TestCase):
    def test_item_arrives_intact(self):
        d = tempfile.mkdtemp(prefix="qvn-webrtc-aiortc-")
        try:
            data = os.urandom(4 * 1048576 + 999)
            with open(os.path.join(d, "item.bin"), "wb") as f:
                f.write(data)
            env = dict(os.environ, TRANSFER_CHUNK_SIZE="65536")
            host = subprocess.Popen([SHARE_HOST, "--dir", d, "--file", "item.bin", "--uid", "AbC123xy",
                                     "--max-downloads", "1", "--base-dir", d],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
            port = int(host.stdout.readline().split()[1])
            end, received, sizes = asyncio.run(receive("http://127.0.0.1:%d/AbC123xy" % port))
            out, _ = host.communicate(timeout=60)
            self.assertEqual(end, "EOF")
            self.assertEqual(len(received), len(data))
            self.assertEqual(hashlib.sha256(received).digest(), hashlib.sha256(data).digest())
            self.assertLessEqual(max(sizes), 65536)
            self.assertIn("DOWNLOADS 1", out)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    SHARE_HOST = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
