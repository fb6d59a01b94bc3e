#!/usr/bin/python3
"""20 clients at once against one `ovtune serve` with a short queue: every job
ends, every clip equals what `ovtune generate` writes for the same request,
and nothing fails but by the documented 429.

    load_test.py --tool OVTUNE --demo DIR
"""
import threading
import time
import unittest

import harness as H
from harness import Server

CLIENTS = 20
CLIPS_EACH = 2
PROMPTS = ["rain on a tin roof", "a low hum", "birds at dawn", "distant thunder"]
# Long enough for a loaded CI machine running the sanitizer builds.
LIMIT_S = 600


class Load(unittest.TestCase):
    def test_twenty_clients(self):
        s = Server(args=["--queue", "8"])
        results, problems, refused = {}, [], [0]
        lock = threading.Lock()
        end = time.monotonic() + LIMIT_S

        def client(n):
            try:
                for k in range(CLIPS_EACH):
                    seed = 1000 + n * CLIPS_EACH + k
                    # Consecutive seeds share a prompt, so that one run of the tool makes them.
                    prompt = PROMPTS[(seed - 1000) * len(PROMPTS) // (CLIENTS * CLIPS_EACH)]
                    while True:
                        r = s.post({"prompt": prompt, "seconds": 5, "seed": seed})
                        if r.status == 202:
                            break
                        if r.status != 429 or "Retry-After" not in r.headers:
                            raise AssertionError("POST: %s %s" % (r.status, r.body))
                        with lock:
                            refused[0] += 1
                        if time.monotonic() > end:
                            raise AssertionError("still refused at the time limit")
                        # Far sooner than Retry-After says, to keep the queue under pressure.
                        time.sleep(0.05)
                    jid = r.json()["id"]
                    j = s.wait(jid, limit=max(1, end - time.monotonic()))
                    if j["state"] != "done":
                        raise AssertionError("job %s ended %s" % (jid, j))
                    audio = s.get(j["audio"])
                    if audio.status != 200:
                        raise AssertionError("audio: %s %s" % (audio.status, audio.body))
                    with lock:
                        results[seed] = (prompt, audio.body)
            except Exception as e:  # reported by the main thread
                with lock:
                    problems.append("client %d: %s" % (n, e))

        try:
            threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(LIMIT_S + 60)
            self.assertFalse(any(t.is_alive() for t in threads), "a client never finished")
            self.assertEqual(problems, [])
            self.assertEqual(len(results), CLIENTS * CLIPS_EACH)
            self.assertGreater(refused[0], 0, "the queue never filled: not a load test")
            for prompt in PROMPTS:
                seeds = sorted(x for x, (p, _) in results.items() if p == prompt)
                self.assertEqual(seeds, list(range(seeds[0], seeds[0] + len(seeds))))
                expected = H.tool_clip(prompt, 5, seeds[0], count=len(seeds))
                for seed in seeds:
                    self.assertEqual(results[seed][1], expected[seed], "seed %d" % seed)
            s.stop()
        finally:
            s.cleanup()


if __name__ == "__main__":
    H.main()
