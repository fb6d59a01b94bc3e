#!/usr/bin/python3
"""The page of `ovtune serve` in a real browser: Debian's chromium, headless,
driven through chromedriver, against the real service on free loopback ports,
on the demo models (finished clips) and on the slow test models (progress,
Cancel).

    page_test.py --tool OVTUNE --models DEMO --slow SLOW --artifacts DIR [TEST...]

TEST names methods of PageTest (e.g. PageTest.test_generate); one per ctest
entry. Screenshots of the finished page go to --artifacts.
"""

import argparse
import base64
import functools
import hashlib
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "serve"))
import harness  # noqa: E402  the service tests' Server

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
WAIT_S = 60          # bound on anything a demo-model job or the browser does
SLOW_WAIT_S = 120    # a slow-model job on a loaded 2-core machine
RATE = 44100
PAGE = 20            # clips the page lists at first
# Markup, quotes and shell syntax: shown as text, and quoted for the shell.
NASTY_PROMPT = "<img src=x onerror=\"window.pwned=1\"> it's $HOME `id` \\ rain & wind"


def digest(data):
    """Short enough for a failure's message to show (a diff of megabytes takes minutes)."""
    return "%d bytes, SHA-256 %s" % (len(data), hashlib.sha256(data).hexdigest())


def wav_frames(data):
    """Frames in a RIFF/WAVE file's data chunk, from its fmt chunk."""
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise AssertionError("not a WAV file: %r" % data[:12])
    pos, block = 12, None
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        if kind == b"fmt ":
            block = int.from_bytes(data[pos + 20:pos + 22], "little")
        elif kind == b"data":
            return size // block
        pos += 8 + size + (size & 1)
    raise AssertionError("WAV file without a data chunk")


class PageTest(unittest.TestCase):
    def setUp(self):
        # chromium and chromedriver leave files in TMPDIR; this one is removed.
        self.work = tempfile.mkdtemp(prefix="page-test-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.browser = None

    def start_browser(self, width=1000, height=900, extra=()):
        opts = webdriver.ChromeOptions()
        for arg in extra:
            opts.add_argument(arg)
        opts.binary_location = ARGS.chromium
        opts.add_argument("--headless=new")
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.add_argument("--user-data-dir=" + os.path.join(self.work, "profile"))
        opts.add_argument("--window-size=%d,%d" % (width, height))
        opts.add_argument("--autoplay-policy=no-user-gesture-required")
        opts.add_argument("--disable-dev-shm-usage")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        env = dict(os.environ, TMPDIR=self.work, HOME=self.work)
        service = Service(executable_path=ARGS.chromedriver, env=env,
                          log_path=os.path.join(self.work, "chromedriver.log"))
        self.browser = webdriver.Chrome(service=service, options=opts)
        self.addCleanup(self.browser.quit)
        self.browser.set_script_timeout(WAIT_S)
        return self.browser

    def serve(self, models, *args, token=None, data=None):
        """A real `ovtune serve` (the service tests' harness), stopped by SIGTERM at
        the end: it must exit 0, so a crash or a sanitizer's report fails the test."""
        s = harness.Server(models=models, data=data, one_cpu=models == ARGS.slow,
                           args=list(args) + (["--token", token] if token else []))
        s.token = token
        self.addCleanup(s.cleanup)
        self.addCleanup(s.stop)
        return s

    def audio(self, service, job_id):
        r = service.get("/v1/clips/%s/audio" % job_id)
        self.assertEqual(r.status, 200, r.body[:200])
        return r.body

    def open_page(self, service):
        b = self.browser or self.start_browser()
        b.get(service.base + "/")
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready") == "yes",
                  "the page to finish loading")
        self.assertEqual(self.console_errors(), [])
        return b

    def wait(self, condition, what, timeout=WAIT_S):
        try:
            return WebDriverWait(self.browser, timeout, poll_frequency=0.02).until(condition)
        except TimeoutException:
            self.fail("waited %d s for %s; page status: %r" % (
                timeout, what, self.browser.execute_script(
                    "return document.getElementById('status').textContent")))

    def console_errors(self):
        return [e["message"] for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    def job_ids(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#jobs .job')].map(li => li.dataset.id)")

    def submit_by_click(self, prompt, seconds, seed=None):
        before = set(self.job_ids())
        self.fill_form(prompt, seconds, seed)
        self.browser.find_element(By.ID, "generate").click()
        return self.new_job(before)

    def fill_form(self, prompt, seconds, seed=None):
        b = self.browser
        box = b.find_element(By.ID, "prompt")
        box.clear()
        box.send_keys(prompt)
        for field, value in (("seconds", seconds), ("seed", seed)):
            el = b.find_element(By.ID, field)
            el.clear()
            if value is not None:
                el.send_keys(str(value))

    def new_job(self, before):
        ids = self.wait(lambda d: [i for i in self.job_ids() if i not in before], "a new job on the page")
        self.assertEqual(len(ids), 1, ids)
        return ids[0]

    def card(self, job_id):
        return self.browser.find_element(By.CSS_SELECTOR, '#jobs .job[data-id="%s"]' % job_id)

    def wait_state(self, job_id, state, timeout=WAIT_S):
        self.wait(lambda d: self.card(job_id).get_attribute("data-state") == state,
                  "job %s to be %s" % (job_id, state), timeout)

    def wait_playable(self, job_id):
        """Plays the clip's audio element until it runs; its duration in seconds."""
        self.wait_state(job_id, "done")
        audio = self.wait(lambda d: self.card(job_id).find_elements(By.TAG_NAME, "audio"),
                          "the audio element")[0]
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", audio)
        self.wait(lambda d: d.execute_script("return arguments[0].readyState >= 1", audio),
                  "the audio element's metadata")
        outcome = self.browser.execute_async_script(
            "const [a, done] = arguments;"
            "a.play().then(() => { a.pause(); done(['ok', a.readyState, a.duration]); },"
            "              (e) => done(['refused', String(e), a.duration]));", audio)
        self.assertEqual(outcome[0], "ok", outcome)
        self.assertGreaterEqual(outcome[1], 2)
        return outcome[2]

    def waveform(self, job_id):
        """Scrolled into view (the page draws only what is seen), once every
        column of the clip's waveform is drawn: [columns drawn, pixels drawn,
        canvas width, its width in CSS pixels]."""
        self.browser.execute_script("arguments[0].scrollIntoView({block: 'center'})",
                                    self.card(job_id).find_element(By.TAG_NAME, "canvas"))
        return self.wait(lambda d: (lambda r: r[0] == r[2] and r)(self.painted_columns(job_id)),
                         "the waveform of job %s" % job_id)

    def painted_columns(self, job_id):
        return self.browser.execute_script(
            "const c = arguments[0], g = c.getContext('2d');"
            "const px = g.getImageData(0, 0, c.width, c.height).data;"
            "const cols = new Set(); let painted = 0;"
            "for (let i = 3; i < px.length; i += 4) if (px[i]) { painted++; cols.add(((i - 3) / 4) % c.width); }"
            "return [cols.size, painted, c.width, c.clientWidth];",
            self.card(job_id).find_element(By.TAG_NAME, "canvas"))

    def screenshot(self, name):
        """The whole page, not only what the window shows, into the artefacts."""
        shot = self.browser.execute_cdp_cmd("Page.captureScreenshot",
                                            {"format": "png", "captureBeyondViewport": True})
        with open(os.path.join(ARGS.artifacts, name), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def record_progress(self):
        """From now on, every value the page gives a job's progress bar, and every
        detail line, in order, as [job id, value]."""
        self.browser.execute_script(
            "window.seen = []; window.details = [];"
            "new MutationObserver((ms) => { for (const m of ms) {"
            "  const job = m.target.closest ? m.target.closest('.job') : m.target.parentElement.closest('.job');"
            "  if (m.target.tagName === 'PROGRESS') window.seen.push([job.dataset.id, +m.target.getAttribute('value')]);"
            "  else if (m.target.classList && m.target.classList.contains('detail'))"
            "    window.details.push([job.dataset.id, m.target.textContent]);"
            "} }).observe(document.getElementById('jobs'),"
            "  {subtree: true, attributes: true, attributeFilter: ['value'], childList: true, characterData: true});")

    # --- the tests -----------------------------------------------------------------

    def test_generate(self):
        """Typed prompt, Generate: a playable clip of the right length, its waveform,
        markup shown as text, and a command that makes the same bytes."""
        s = self.serve(ARGS.models)
        b = self.open_page(s)
        job_id = self.submit_by_click(NASTY_PROMPT, 5)
        duration = self.wait_playable(job_id)

        audio = self.audio(s, job_id)
        self.assertAlmostEqual(duration, wav_frames(audio) / RATE, delta=0.005)
        self.assertEqual(self.card(job_id).find_element(By.CSS_SELECTOR, ".prompt").text, NASTY_PROMPT)
        self.assertEqual(b.find_elements(By.CSS_SELECTOR, "#jobs img"), [])
        self.assertIsNone(b.execute_script("return window.pwned"))
        job = s.job(job_id)
        self.assertIn("seed %d" % job["seed"], self.card(job_id).text)
        self.assertEqual(self.card(job_id).get_attribute("data-via"), "events")

        _, painted, width, _ = self.waveform(job_id)
        self.assertGreater(painted, 2 * width, "the waveform is more than a flat line")

        # The command, run by a POSIX shell, writes the same clip.
        self.assertEqual(self.run_command(job_id), {"out_%d.wav" % job["seed"]: digest(audio)})
        command = self.card(job_id).find_element(By.CSS_SELECTOR, ".command").text

        b.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": s.base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        self.card(job_id).find_element(By.CSS_SELECTOR, ".copy").click()
        self.wait(lambda d: "Copied." in self.card(job_id).text, "the command to be copied")
        self.assertEqual(b.execute_async_script(
            "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0](String(e)))"), command)

        link = self.card(job_id).find_element(By.LINK_TEXT, "Download")
        self.assertEqual(link.get_attribute("download"), "out_%d.wav" % job["seed"])
        self.assertEqual(link.get_attribute("href"), s.base + "/v1/clips/%s/audio" % job_id)
        self.assertEqual(self.console_errors(), [])
        self.screenshot("page-finished.png")

    def test_format(self):
        """A format the service offers: the clip plays with the length of the same
        seed's WAV, downloads under the tool's name, and its command writes the
        same bytes."""
        s = self.serve(ARGS.models)
        b = self.open_page(s)
        names = b.execute_script("return [...document.getElementById('format').options].map(o => o.value)")
        self.assertEqual(names, [f["name"] for f in s.get("/v1/model").json()["formats"]])
        self.assertEqual(names[0], "wav", "the library's own file comes first, chosen by default")
        wav = self.submit_by_click("rain in flac", 5, seed=77)
        Select(b.find_element(By.ID, "format")).select_by_value("flac")
        flac = self.submit_by_click("rain in flac", 5, seed=77)
        self.assertEqual(s.job(flac)["format"], "flac")
        self.assertAlmostEqual(self.wait_playable(flac), wav_frames(self.audio(s, wav)) / RATE, delta=0.005)
        self.waveform(flac)
        link = self.card(flac).find_element(By.LINK_TEXT, "Download")
        self.assertEqual(link.get_attribute("download"), "out_77.flac")
        self.assertEqual(self.run_command(flac), {"out_77.flac": digest(self.audio(s, flac))})

    def run_command(self, job_id):
        """The files the clip's copied command writes when a POSIX shell runs it,
        with the tool as `ovtune` and no default model directory to fall back on:
        {name: digest}."""
        command = self.card(job_id).find_element(By.CSS_SELECTOR, ".command").text
        work = tempfile.mkdtemp(dir=self.work)
        bin_dir, run_dir = os.path.join(work, "bin"), os.path.join(work, "run")
        os.makedirs(bin_dir)
        os.makedirs(run_dir)
        os.symlink(os.path.abspath(ARGS.tool), os.path.join(bin_dir, "ovtune"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   OVTUNE_MODELS=os.path.join(work, "no-models-here"))
        subprocess.run(["/bin/sh", "-c", command], cwd=run_dir, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT_S)
        out = {}
        for name in os.listdir(run_dir):
            with open(os.path.join(run_dir, name), "rb") as f:
                out[name] = digest(f.read())
        return out

    def test_keyboard(self):
        """Tab order, visible focus, Enter submits, a clip's seed re-used from the keyboard."""
        s = self.serve(ARGS.models)
        b = self.open_page(s)
        order = []
        for _ in range(6):
            self.press(Keys.TAB)
            order.append(b.switch_to.active_element.get_attribute("id"))
        self.assertEqual(order, ["prompt", "seconds", "format", "seed", "random-seed", "generate"])
        self.assertEqual(b.execute_script(
            "const s = getComputedStyle(document.activeElement); return [s.outlineStyle, s.outlineWidth]"),
            ["solid", "3px"])

        for _ in range(5):
            self.press(Keys.SHIFT, Keys.TAB)
        self.assertEqual(b.switch_to.active_element.get_attribute("id"), "prompt")
        self.press("keys only")
        first = self.new_job_after(lambda: self.press(Keys.ENTER))
        self.wait_playable(first)
        seed = s.job(first)["seed"]

        # Tab on to the clip's "Use this seed", press it, back to the prompt, Enter.
        for _ in range(30):
            self.press(Keys.TAB)
            if "use-seed" in (b.switch_to.active_element.get_attribute("class") or ""):
                break
        else:
            self.fail("Tab never reached the clip's 'Use this seed' button")
        self.assertEqual(self.card(first).find_element(By.CSS_SELECTOR, ".use-seed"), b.switch_to.active_element)
        self.press(Keys.ENTER)
        self.assertEqual(b.find_element(By.ID, "seed").get_attribute("value"), str(seed))
        for _ in range(3):
            self.press(Keys.SHIFT, Keys.TAB)
        self.assertEqual(b.switch_to.active_element.get_attribute("id"), "prompt")
        second = self.new_job_after(lambda: self.press(Keys.ENTER))
        self.wait_playable(second)
        self.assertEqual(s.job(second)["seed"], seed)
        self.assertEqual(digest(self.audio(s, second)), digest(self.audio(s, first)))

    def press(self, *keys):
        """Keys to whatever has the focus, as a person types them."""
        chain = ActionChains(self.browser)
        if len(keys) == 2 and keys[0] == Keys.SHIFT:
            chain.key_down(Keys.SHIFT).send_keys(keys[1]).key_up(Keys.SHIFT)
        else:
            chain.send_keys(*keys)
        chain.perform()

    def new_job_after(self, action):
        before = set(self.job_ids())
        action()
        return self.new_job(before)

    def test_progress_and_cancel(self):
        """On the slow models: the bar advances with stage and time left, and Cancel
        stops the running job; then the queue with positions, a full queue's
        answer shown, and Cancel of a waiting job."""
        s = self.serve(ARGS.slow, "--queue", "2")
        self.open_page(s)
        self.record_progress()

        def bar(job_id, log):
            return [v for i, v in self.browser.execute_script("return window." + log) if i == job_id]

        def sampling(d):
            inside = [v for v in bar(running, "seen") if 0 < v < 100]
            return len(set(inside)) >= 2 and "sampling" in self.card(running).text

        # 30 seconds: sampling lasts long enough that the click usually lands
        # before decoding, which cannot be cancelled; on a loaded machine it
        # may land after, and that clip is then done: another is tried.
        for _ in range(3):
            running = self.submit_by_click("slow rain", 30)
            self.wait(sampling, "the bar to advance during sampling", SLOW_WAIT_S)
            self.card(running).find_element(By.CSS_SELECTOR, ".cancel").click()
            self.wait(lambda d: self.card(running).get_attribute("data-state") in ("cancelled", "done"),
                      "job %s to end" % running, SLOW_WAIT_S)
            if self.card(running).get_attribute("data-state") == "cancelled":
                break
        else:
            self.fail("three cancels in a row landed after sampling")
        self.assertEqual(s.job(running)["state"], "cancelled")
        self.assertEqual(self.card(running).find_elements(By.TAG_NAME, "audio"), [])
        seen = bar(running, "seen")
        self.assertEqual(seen, sorted(seen), "the bar never goes back")
        details = bar(running, "details")
        self.assertTrue(any("left" in t for t in details), details)
        self.assertTrue(any("step" in t for t in details), details)

        first = self.submit_by_click("slow wind", 5)
        self.wait_state(first, "running", SLOW_WAIT_S)
        second = self.submit_by_click("slow hail", 5)
        third = self.submit_by_click("slow snow", 5)
        before = set(self.job_ids())
        self.fill_form("one too many", 5)
        self.browser.find_element(By.ID, "generate").click()
        self.wait(lambda d: "queue is full; try again in" in d.find_element(By.ID, "status").text,
                  "the full queue's answer")
        self.assertEqual(set(self.job_ids()), before)
        self.wait(lambda d: d.find_element(By.ID, "queue").text == "Running: 1 · queued: 2",
                  "the queue to show one job running and two waiting")
        self.assertIn("next in the queue", self.card(second).text)
        self.assertIn("1 ahead in the queue", self.card(third).text)
        self.card(third).find_element(By.CSS_SELECTOR, ".cancel").click()
        self.wait_state(third, "cancelled")
        self.assertEqual(s.job(third)["state"], "cancelled")
        self.assertEqual(s.job(second)["state"], "queued")
        errors = self.console_errors()
        self.assertTrue(errors and all("429" in e for e in errors), errors)

    def test_narrow(self):
        """At 360 px nothing is cut off and nothing scrolls sideways."""
        s = self.serve(ARGS.models)
        b = self.start_browser()
        b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        self.open_page(s)
        self.assertEqual(b.execute_script("return window.innerWidth"), 360)
        job_id = self.submit_by_click("a long prompt about rain falling on a tin roof at night", 5)
        self.wait_playable(job_id)
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"), 360)
        for sel in ("#prompt", "#seconds", "#seed", "#generate", "#jobs audio", "#jobs canvas", "#jobs .command",
                    "#jobs .copy"):
            left, right = b.execute_script(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [r.left, r.right]",
                sel)
            self.assertGreaterEqual(left, 0, sel)
            self.assertLessEqual(right, 360, sel)
        _, _, width, css_width = self.waveform(job_id)
        self.assertEqual(width, 2 * css_width, "the waveform is drawn at the screen's pixels")
        self.screenshot("page-narrow.png")

    def test_listing(self):
        """Clips made before the page was opened are listed newest first, playable,
        a page at a time; the last page hides the button."""
        s = self.serve(ARGS.models)
        made = []
        for i in range(PAGE + 1):
            made.append(s.submit(prompt="clip %d" % i, seconds=5)["id"])
        b = self.open_page(s)
        for job_id in made:
            self.wait(lambda d: s.job(job_id)["state"] == "done", "job %s to be done" % job_id)
        more = b.find_element(By.ID, "more")
        self.assertEqual(self.job_ids(), made[::-1][:PAGE])
        # The newest is in view and drawn; the clips out of view were not fetched.
        self.waveform(made[-1])
        fetched = b.execute_script(
            "return performance.getEntriesByType('resource')"
            ".filter(e => e.initiatorType === 'fetch' && e.name.endsWith('/audio')).length")
        self.assertLess(fetched, PAGE // 2)
        self.assertTrue(more.is_displayed())
        more.click()
        self.wait(lambda d: len(self.job_ids()) == PAGE + 1, "the older page")
        self.assertEqual(self.job_ids(), made[::-1])
        self.assertFalse(more.is_displayed())
        self.assertEqual(self.card(made[0]).find_element(By.CSS_SELECTOR, ".prompt").text, "clip 0")
        self.waveform(made[0])
        self.wait_playable(made[0])
        self.wait_playable(made[-1])

    def test_polling(self):
        """When the event stream fails, the page polls and still gets to the clip."""
        s = self.serve(ARGS.models)
        b = self.start_browser()
        b.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source":
            "const RealEventSource = window.EventSource;"
            "window.EventSource = function (url) { return new RealEventSource(url + '-nowhere'); };"})
        self.open_page(s)
        job_id = self.submit_by_click("rain, polled", 5)
        duration = self.wait_playable(job_id)
        self.assertEqual(self.card(job_id).get_attribute("data-via"), "polling")
        self.assertAlmostEqual(duration, wav_frames(self.audio(s, job_id)) / RATE, delta=0.005)

    def test_limits(self):
        """The form holds to the limits /v1/model gives, and refuses a length beyond
        them before anything is asked of the service."""
        s = self.serve(ARGS.models)
        limits = s.get("/v1/model").json()["limits"]
        b = self.open_page(s)
        seconds = b.find_element(By.ID, "seconds")
        self.assertEqual((seconds.get_attribute("min"), seconds.get_attribute("max")),
                         (str(limits["min_seconds"]), str(limits["max_seconds"])))
        self.assertEqual(b.find_element(By.ID, "prompt").get_attribute("maxlength"),
                         str(limits["max_prompt_bytes"]))
        for label, value in (("short", limits["min_seconds"] - 1), ("long", limits["max_seconds"] + 1)):
            with self.subTest(label):
                self.fill_form("rain", value)
                b.find_element(By.ID, "generate").click()
                status = self.wait(lambda d: d.find_element(By.ID, "status").text, "the form's refusal")
                self.assertIn("from %d to %d" % (limits["min_seconds"], limits["max_seconds"]), status)
        self.assertEqual(s.get("/v1/clips").json()["clips"], [])

    def test_failed(self):
        """A job the service was killed during is listed after the restart as failed,
        with the service's reason, and nothing to play or cancel."""
        data = os.path.join(self.work, "data")
        first = harness.Server(models=ARGS.slow, data=data)
        self.addCleanup(first.cleanup)
        job_id = first.submit(prompt="slow rain, cut short", seconds=5)["id"]
        first.wait(job_id, lambda j: j["state"] == "running")
        first.stop(signal.SIGKILL, expect=None)
        s = self.serve(ARGS.slow, data=data)
        self.open_page(s)
        reason = s.job(job_id)["error"]
        self.wait_state(job_id, "failed")
        self.assertEqual(self.card(job_id).find_element(By.CSS_SELECTOR, ".failure").text, reason)
        self.assertEqual(self.card(job_id).find_elements(By.CSS_SELECTOR, ".cancel, audio"), [])

    def test_token(self):
        """A service with a token: the page asks for it, says when it is wrong,
        and then plays a clip it fetched with it."""
        s = self.serve(ARGS.models, token="s3cret-token")
        b = self.start_browser()
        b.get(s.base + "/")
        self.wait(lambda d: d.find_element(By.ID, "token").is_displayed(), "the token question")
        self.assertEqual(b.switch_to.active_element.get_attribute("id"), "token")
        # Nothing is known of the clips yet.
        self.assertFalse(b.find_element(By.ID, "empty").is_displayed())
        self.press("wrong", Keys.ENTER)
        self.wait(lambda d: "refused" in d.find_element(By.ID, "token-hint").text, "the refusal")
        self.press("s3cret-token", Keys.ENTER)
        self.wait(lambda d: d.execute_script("return document.body.dataset.ready") == "yes",
                  "the page to finish loading")
        self.assertFalse(b.find_element(By.ID, "token").is_displayed())
        self.assertEqual(b.execute_script("return sessionStorage.getItem('ovtune.token')"), "s3cret-token")
        self.assertEqual(b.execute_script("return localStorage.length"), 0)
        job_id = self.submit_by_click("rain with a token", 5)
        duration = self.wait_playable(job_id)
        self.assertEqual(self.card(job_id).get_attribute("data-via"), "stream")
        self.assertAlmostEqual(duration, wav_frames(self.audio(s, job_id)) / RATE, delta=0.005)
        self.waveform(job_id)
        # Only the wrong token's answers were errors.
        errors = self.console_errors()
        self.assertTrue(all("401" in e for e in errors), errors)

    def test_wide_window(self):
        """At 1280x800 the newest job's progress, and then its clip, are in view
        without scrolling; the status line follows that job to its end; the
        format chooser shows all of its text."""
        data = os.path.join(self.work, "data")
        older = harness.Server(data=data)  # finished clips, listed below the new one
        self.addCleanup(older.cleanup)
        for k in range(4):
            older.wait(older.submit(prompt="an older clip %d" % k, seconds=5, seed=k)["id"])
        older.stop()
        s = self.serve(ARGS.slow, data=data)
        b = self.start_browser()
        b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        self.open_page(s)

        def in_view(selector):
            return b.execute_script(
                "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return window.scrollY === 0 && r.top >= 0 && r.bottom <= window.innerHeight"
                " && r.height > 0", selector)

        select = b.find_element(By.ID, "format")
        for name in ("wav", "flac"):
            Select(select).select_by_value(name)
            self.assertLessEqual(b.execute_script("return arguments[0].scrollWidth", select),
                                 b.execute_script("return arguments[0].clientWidth", select))
            what = next(f["what"] for f in s.get("/v1/model").json()["formats"] if f["name"] == name)
            self.assertEqual(b.find_element(By.ID, "format-hint").text, what)
        Select(select).select_by_value("wav")
        job_id = self.submit_by_click("rain on a wide window", 5)
        self.wait(lambda d: self.card(job_id).get_attribute("data-state") == "running",
                  "the job to run", SLOW_WAIT_S)
        self.assertEqual(self.job_ids()[0], job_id)
        self.assertTrue(in_view('#jobs .job[data-id="%s"] progress' % job_id))
        self.assertIn("Generating with seed", b.find_element(By.ID, "status").text)
        self.wait_state(job_id, "done", SLOW_WAIT_S)
        self.wait(lambda d: self.card(job_id).find_elements(By.TAG_NAME, "audio"), "the player")
        self.assertTrue(in_view('#jobs .job[data-id="%s"] audio' % job_id))
        self.assertTrue(in_view("#generate"))
        self.wait(lambda d: d.find_element(By.ID, "status").text.startswith("Done with seed"),
                  "the status line to say that the job is done")
        self.screenshot("page-wide.png")

    def test_delete(self):
        """Delete on a finished clip removes it from the service and the page;
        the last one gone, the page says there are none."""
        s = self.serve(ARGS.models)
        ids = [s.wait(s.submit(prompt="to delete %d" % k, seconds=5, seed=k)["id"])["id"]
               for k in range(2)]
        b = self.open_page(s)
        self.assertFalse(b.find_element(By.ID, "empty").is_displayed())
        for k, job_id in enumerate(reversed(ids)):
            with self.subTest(job_id):
                self.wait_state(job_id, "done")
                button = self.card(job_id).find_element(By.CSS_SELECTOR, ".remove")
                self.assertTrue(button.is_displayed())
                button.click()
                self.wait(lambda d: job_id not in self.job_ids(), "the card to go")
                self.assertEqual(s.get("/v1/clips/" + job_id).status, 404)
                self.assertIn("Deleted the clip", b.find_element(By.ID, "status").text)
        self.assertTrue(b.find_element(By.ID, "empty").is_displayed())
        self.assertEqual(s.get("/v1/clips").json()["clips"], [])
        self.assertEqual(self.console_errors(), [])

    def test_service_gone(self):
        """With the service stopped, the page says that it cannot reach it, at its address."""
        s = self.serve(ARGS.models)
        b = self.open_page(s)
        s.proc.send_signal(signal.SIGTERM)  # its exit is checked at the end
        s.proc.wait(60)
        self.fill_form("nobody listening", 5)
        b.find_element(By.ID, "generate").click()
        self.wait(lambda d: "cannot be reached" in d.find_element(By.ID, "status").text,
                  "the page to say the service is gone")
        status = b.find_element(By.ID, "status").text
        self.assertIn("the service at %s cannot be reached" % s.base, status)

    # Run in a page of another site: each way such a page could start a job or
    # read an answer, and what it got ("refused" or an opaque answer is nothing).
    ATTACK = """
const [base, done] = arguments;
const body = JSON.stringify({prompt: "queued by another origin", seconds: 5});
const out = {};
async function attempt(name, request) {
  try {
    const r = await request();
    out[name] = r.type === "opaque" ? "opaque" : "read " + r.status + " " + (await r.text());
  } catch (e) {
    out[name] = "refused";
  }
}
(async () => {
  await attempt("no_cors_text", () => fetch(base + "/v1/clips", {method: "POST", mode: "no-cors",
    headers: {"Content-Type": "text/plain"}, body}));
  await attempt("no_cors_form", () => fetch(base + "/v1/clips", {method: "POST", mode: "no-cors",
    headers: {"Content-Type": "application/x-www-form-urlencoded"}, body}));
  await attempt("cors_json", () => fetch(base + "/v1/clips", {method: "POST",
    headers: {"Content-Type": "application/json"}, body}));
  await attempt("cors_text", () => fetch(base + "/v1/clips", {method: "POST",
    headers: {"Content-Type": "text/plain"}, body}));
  await attempt("read_clips", () => fetch(base + "/v1/clips"));
  await attempt("read_model", () => fetch(base + "/v1/model"));
  done(out);
})();
"""

    def test_cross_origin(self):
        """A page of another site (here another loopback port), and one reached
        through DNS rebinding (a name of its own that resolves to 127.0.0.1),
        can neither queue a job nor read anything."""
        s = self.serve(ARGS.models)
        port = s.port
        site = os.path.join(self.work, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<!doctype html><title>another site</title><p>another site</p>")
        quiet = type("Quiet", (http.server.SimpleHTTPRequestHandler,),
                     {"log_message": lambda *a: None})
        other = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                functools.partial(quiet, directory=site))
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        b = self.start_browser(extra=["--host-resolver-rules=MAP rebound.test 127.0.0.1"])
        b.get("http://127.0.0.1:%d/" % other.server_address[1])
        got = b.execute_async_script(self.ATTACK, s.base)
        self.assertEqual(set(got), {"no_cors_text", "no_cors_form", "cors_json", "cors_text",
                                    "read_clips", "read_model"})
        for name, outcome in got.items():
            self.assertIn(outcome, ("refused", "opaque"), name)
        # The rebinding page is served by the service itself, under a name
        # that is not its own: it is refused, and so is what it asks.
        b.get("http://rebound.test:%d/" % port)
        self.assertNotIn("ovtune", b.title.lower())
        self.assertIn("Host", b.find_element(By.TAG_NAME, "body").text)
        answer = b.execute_async_script(
            "const done = arguments[0];"
            "fetch('/v1/model').then(async r => done([r.status, await r.text()]),"
            " () => done([0, '']));")
        self.assertEqual(answer[0], 421)
        self.assertNotIn(ARGS.models, answer[1])
        self.assertIn("Host", json.loads(answer[1])["error"])
        self.assertEqual(s.get("/v1/clips").json()["clips"], [])
        self.assertEqual(s.get("/v1/health").json()["queued"], 0)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--models", required=True)
    p.add_argument("--slow", required=True)
    p.add_argument("--artifacts", required=True)
    p.add_argument("--chromium", default="/usr/bin/chromium")
    p.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = p.parse_known_args()
    harness.PATHS.tool, harness.PATHS.demo = ARGS.tool, ARGS.models
    os.makedirs(ARGS.artifacts, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
