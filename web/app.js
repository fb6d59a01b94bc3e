// The page of `ovtune serve`: submits prompts, follows each job's progress and
// plays the finished clips. Everything the service sends is shown as text.
'use strict';

(() => {
  const TOKEN_KEY = 'ovtune.token';
  const TERMINAL = new Set(['done', 'failed', 'cancelled']);
  const POLL_MS = 500;
  const PAGE_SIZE = 20;
  const STAGE_TEXT = {
    starting: 'starting', encoding: 'reading the prompt', sampling: 'sampling',
    decoding: 'decoding', writing: 'storing the clip',
  };
  const STEPS = 25;

  const $ = (id) => document.getElementById(id);
  const form = $('generate-form');
  const promptBox = $('prompt');
  const secondsBox = $('seconds');
  const seedBox = $('seed');
  const statusLine = $('status');
  const list = $('jobs');
  const tokenForm = $('token-form');

  const jobs = new Map();  // id -> view
  let modelDir = null;
  const formatExt = new Map();  // format name -> file extension, as the service writes them
  let limits = null;  // what a request may ask for, as /v1/model gives it
  let olderBefore = null;  // cursor of the next page of the listing
  let tokenWait = null;    // one question for every request that got a 401

  // --- talking to the service ------------------------------------------------

  function authHeaders() {
    const token = sessionStorage.getItem(TOKEN_KEY);
    return token ? { Authorization: 'Bearer ' + token } : {};
  }

  class ServiceError extends Error {
    constructor(status, message, retryAfter) {
      super(message);
      this.status = status;
      this.retryAfter = retryAfter;
    }
  }

  let tokenGiven = null;

  function askToken(refused) {
    if (!tokenWait) {
      tokenWait = new Promise((resolve) => { tokenGiven = resolve; });
      $('token-hint').textContent = refused
        ? 'The service refused that token; enter the one it was started with.'
        : 'This service needs the token it was started with (--token or $OVTUNE_TOKEN). ' +
          'It is kept in this tab only.';
      tokenForm.hidden = false;
      $('token').focus();
    }
    return tokenWait;
  }

  function onToken(e) {
    e.preventDefault();
    const token = $('token').value.trim();
    if (!token || !tokenGiven) return;
    sessionStorage.setItem(TOKEN_KEY, token);
    $('token').value = '';
    tokenForm.hidden = true;
    const resolve = tokenGiven;
    tokenWait = tokenGiven = null;
    promptBox.focus();
    resolve();
  }

  // fetch with the token; a 401 asks for a token and tries again.
  async function request(path, options = {}) {
    for (;;) {
      const sent = sessionStorage.getItem(TOKEN_KEY);
      let res;
      try {
        res = await fetch(path, { ...options, headers: { ...options.headers, ...authHeaders() } });
      } catch (e) {
        if (options.signal && options.signal.aborted) throw e;
        throw new ServiceError(0, 'the service at ' + location.origin +
          ' cannot be reached (is ovtune serve still running?)', null);
      }
      if (res.status !== 401) return res;
      if (sent) sessionStorage.removeItem(TOKEN_KEY);
      await askToken(Boolean(sent));
    }
  }

  async function errorOf(res) {
    let message = res.status + ' ' + res.statusText;
    try {
      const body = await res.json();
      if (body && typeof body.error === 'string') message = body.error;
    } catch (_) { /* not JSON: the status says enough */ }
    const retry = Number.parseInt(res.headers.get('Retry-After') || '', 10);
    return new ServiceError(res.status, message, Number.isFinite(retry) ? retry : null);
  }

  async function getJson(path, options) {
    const res = await request(path, options);
    if (!res.ok) throw await errorOf(res);
    return res.json();
  }

  // --- the command line that makes the same clip -------------------------------

  // POSIX shell quoting: bare when every character is harmless, else in single
  // quotes with each ' written as '\''.
  function shellQuote(text) {
    if (/^[A-Za-z0-9_@%+=:,.\/-]+$/.test(text)) return text;
    return "'" + text.replace(/'/g, "'\\''") + "'";
  }

  function commandFor(job) {
    const words = ['ovtune'];
    if (modelDir) words.push('-m', shellQuote(modelDir));
    words.push('-s', String(job.seconds), '--seed', String(job.seed));
    if (job.format) words.push('--format', shellQuote(job.format));
    // The service's clips carry no tags; the tool's would, and so differ.
    words.push('--no-tags', '--', shellQuote(job.prompt));
    return words.join(' ');
  }

  // --- showing a job -----------------------------------------------------------

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') node.textContent = v;
      else if (k === 'class') node.className = v;
      else if (k in node) node[k] = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c);
    return node;
  }

  function seconds(s) {
    if (typeof s !== 'number' || !Number.isFinite(s)) return '';
    return s < 10 ? s.toFixed(1) + ' s' : Math.round(s) + ' s';
  }

  function makeView(job) {
    const title = el('h3', { class: 'prompt', tabIndex: -1, text: job.prompt || '' });
    const seedText = el('span', { class: 'seed' });
    const useSeed = el('button', { type: 'button', class: 'small use-seed', text: 'Use this seed' });
    const state = el('span', { class: 'state' });
    const stage = el('span', { class: 'stage' });
    const detail = el('span', { class: 'detail' });
    const progress = el('progress', { max: 100, value: 0 });
    const cancel = el('button', { type: 'button', class: 'small cancel', text: 'Cancel' });
    const remove = el('button', { type: 'button', class: 'small remove', text: 'Delete', hidden: true });
    const failure = el('p', { class: 'failure', hidden: true });
    const result = el('div', { class: 'result', hidden: true });
    const live = el('p', { class: 'line', 'aria-live': 'polite' }, state, stage);
    const li = el('li', { class: 'job' },
      title,
      el('p', { class: 'meta muted' }, el('span', { class: 'length' }), seedText, useSeed),
      live,
      progress,
      el('p', { class: 'line muted' }, detail),
      el('div', { class: 'actions' }, cancel, remove),
      failure,
      result);
    li.dataset.id = job.id;
    progress.setAttribute('aria-label', 'Progress');
    const view = {
      li, title, seedText, useSeed, state, stage, detail, progress, cancel, remove, failure, result,
      data: {}, source: null, poll: null, shown: false, waveform: null,
    };
    useSeed.addEventListener('click', () => {
      seedBox.value = String(view.data.seed);
      seedBox.focus();
      say('Seed ' + view.data.seed + ' will be used for the next clip.');
    });
    cancel.addEventListener('click', () => cancelJob(view));
    remove.addEventListener('click', () => removeJob(view));
    return view;
  }

  function addView(job, atTop) {
    let view = jobs.get(job.id);
    if (!view) {
      view = makeView(job);
      jobs.set(job.id, view);
      if (atTop) list.prepend(view.li); else list.append(view.li);
      $('empty').hidden = true;
    }
    update(view, job);
    return view;
  }

  function update(view, job) {
    const d = Object.assign(view.data, job);
    const li = view.li;
    li.dataset.state = d.state || '';
    view.title.textContent = d.prompt || '';
    li.querySelector('.length').textContent = d.seconds ? d.seconds + ' s' : '';
    view.seedText.textContent = d.seed !== undefined && d.seed !== null ? 'seed ' + d.seed : '';
    view.useSeed.hidden = d.seed === undefined || d.seed === null;

    view.state.textContent = d.state || '';
    let stage = '';
    if (d.state === 'queued' && typeof d.position === 'number')
      stage = d.position === 0 ? 'next in the queue' : d.position + ' ahead in the queue';
    else if (d.state === 'running') stage = STAGE_TEXT[d.stage] || d.stage || '';
    view.stage.textContent = stage;

    let percent = typeof d.percent === 'number' ? Math.max(0, Math.min(100, d.percent)) : 0;
    // Answers can cross (a DELETE's and the stream's): the bar never goes back.
    if (d.state === 'running') percent = Math.max(percent, view.progress.value);
    view.progress.value = d.state === 'done' ? 100 : percent;
    view.progress.setAttribute('aria-valuetext', Math.round(view.progress.value) + '%');
    const parts = [];
    if (d.state === 'running' || d.state === 'queued') {
      parts.push(Math.round(percent) + '%');
      if (d.stage === 'sampling' && typeof d.step === 'number') parts.push('step ' + d.step + ' of ' + STEPS);
      if (typeof d.elapsed_s === 'number') parts.push(seconds(d.elapsed_s) + ' elapsed');
      if (typeof d.eta_s === 'number') parts.push('about ' + seconds(d.eta_s) + ' left');
    } else if (d.state === 'done' && typeof d.elapsed_s === 'number') {
      parts.push('took ' + seconds(d.elapsed_s));
    }
    view.detail.textContent = parts.join(' · ');

    const ended = TERMINAL.has(d.state);
    if (ended && view.cancel.isConnected) {
      const hadFocus = document.activeElement === view.cancel;
      view.cancel.remove();
      if (hadFocus) view.title.focus();
    }
    view.remove.hidden = !ended;
    const why = d.state === 'failed' ? d.error || 'The generation failed.' : d.state === 'cancelled' ? d.error || '' : '';
    view.failure.hidden = !why;
    view.failure.textContent = why;
    if (ended) stopTracking(view);
    if (d.state === 'done' && !view.shown) showResult(view);
    if (statusJob === d.id) sayJob(d);
    summarize();
  }

  function summarize() {
    let queued = 0, running = 0;
    for (const v of jobs.values()) {
      if (v.data.state === 'queued') queued++;
      else if (v.data.state === 'running') running++;
    }
    $('queue').textContent = running || queued
      ? (running ? 'Running: ' + running : 'Nothing running') + ' · queued: ' + queued
      : '';
  }

  // --- following a job -----------------------------------------------------------

  function track(view) {
    if (TERMINAL.has(view.data.state) || view.source || view.poll) return;
    const url = '/v1/clips/' + encodeURIComponent(view.data.id) + '/events';
    if (!sessionStorage.getItem(TOKEN_KEY)) {
      const source = new EventSource(url);
      view.li.dataset.via = 'events';
      view.source = { close: () => source.close() };
      source.addEventListener('state', (e) => onEvent(view, e.data));
      source.onerror = () => {
        if (TERMINAL.has(view.data.state)) return;
        source.close();
        view.source = null;
        startPolling(view);
      };
    } else {
      // EventSource cannot send a token: read the same stream through fetch.
      const abort = new AbortController();
      view.li.dataset.via = 'stream';
      view.source = { close: () => abort.abort() };
      readEvents(view, url, abort.signal).catch(() => {
        if (abort.signal.aborted || TERMINAL.has(view.data.state)) return;
        view.source = null;
        startPolling(view);
      });
    }
  }

  function onEvent(view, text) {
    let job;
    try { job = JSON.parse(text); } catch (_) { return; }
    update(view, job);
  }

  async function readEvents(view, url, signal) {
    const res = await request(url, { signal, headers: { Accept: 'text/event-stream' } });
    if (!res.ok || !res.body) throw await errorOf(res);
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buffer += value;
      let end;
      while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, '');
        let event = 'message';
        const data = [];
        for (const line of block.split(/\r?\n/)) {
          if (line.startsWith('event:')) event = line.slice(6).trim();
          else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
        }
        if (event === 'state' && data.length) onEvent(view, data.join('\n'));
      }
    }
    if (!TERMINAL.has(view.data.state)) throw new Error('the event stream ended early');
  }

  function startPolling(view) {
    view.li.dataset.via = 'polling';
    const tick = async () => {
      view.poll = null;
      try {
        update(view, await getJson('/v1/clips/' + encodeURIComponent(view.data.id)));
      } catch (e) {
        if (e instanceof ServiceError && e.status === 404) {
          update(view, { state: 'failed', error: e.message });
          return;
        }
      }
      if (!TERMINAL.has(view.data.state)) view.poll = setTimeout(tick, POLL_MS);
    };
    view.poll = setTimeout(tick, POLL_MS);
  }

  function stopTracking(view) {
    if (view.source) view.source.close();
    view.source = null;
    if (view.poll) clearTimeout(view.poll);
    view.poll = null;
  }

  async function cancelJob(view) {
    // Not disabled: that would take the focus away from a keyboard user.
    if (view.cancelling) return;
    view.cancelling = true;
    view.cancel.setAttribute('aria-disabled', 'true');
    view.cancel.textContent = 'Cancelling…';
    try {
      update(view, await getJson('/v1/clips/' + encodeURIComponent(view.data.id), { method: 'DELETE' }));
    } catch (e) {
      say('Could not cancel: ' + e.message, true);
      view.cancelling = false;
      view.cancel.removeAttribute('aria-disabled');
      view.cancel.textContent = 'Cancel';
    }
  }

  // A finished job's clip and records go from the service; its card goes too.
  async function removeJob(view) {
    if (view.removing) return;
    view.removing = true;
    const id = view.data.id;
    try {
      const res = await request('/v1/clips/' + encodeURIComponent(id), { method: 'DELETE' });
      if (res.status !== 204 && res.status !== 404) throw await errorOf(res);
    } catch (e) {
      say('Could not delete: ' + e.message, true);
      view.removing = false;
      return;
    }
    stopTracking(view);
    const next = view.li.nextElementSibling || view.li.previousElementSibling;
    view.li.remove();
    jobs.delete(id);
    $('empty').hidden = jobs.size > 0;
    const nextView = next && jobs.get(next.dataset.id);
    (nextView ? nextView.title : $('jobs-title')).focus();
    say('Deleted the clip "' + (view.data.prompt || '') + '".');
    summarize();
  }

  // --- a finished clip -------------------------------------------------------------

  async function showResult(view) {
    view.shown = true;
    const d = view.data;
    const url = d.audio || '/v1/clips/' + encodeURIComponent(d.id) + '/audio';
    // The name the tool gives the same clip.
    const name = 'out_' + d.seed + (formatExt.get(d.format) || '');
    const audio = el('audio', { controls: true, preload: 'metadata' });
    audio.setAttribute('aria-label', 'Clip: ' + (d.prompt || ''));
    const canvas = el('canvas', { height: 64, role: 'img' });
    canvas.setAttribute('aria-label', 'Waveform of the clip');
    const download = el('a', { class: 'button', href: url, download: name, text: 'Download' });
    const copy = el('button', { type: 'button', class: 'copy', text: 'Copy as command' });
    const command = el('code', { class: 'command', text: commandFor(d) });
    const copied = el('span', { class: 'muted', 'aria-live': 'polite' });
    copy.addEventListener('click', () => copyCommand(command, copied));
    view.result.replaceChildren(audio, canvas, el('div', { class: 'actions' }, download, copy, copied), command);
    view.result.hidden = false;

    const withToken = Boolean(sessionStorage.getItem(TOKEN_KEY));
    if (!withToken) audio.src = url;  // straight from the service, which lets the player seek
    // A long listing would fetch every clip at once: only those scrolled into view.
    const seen = new IntersectionObserver(async (entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      seen.disconnect();
      try {
        const res = await request(url);
        if (!res.ok) throw await errorOf(res);
        const bytes = await res.arrayBuffer();
        if (withToken) {
          // Neither the audio element nor a link can send the token.
          const blobUrl = URL.createObjectURL(new Blob([bytes], { type: res.headers.get('Content-Type') || '' }));
          audio.src = blobUrl;
          download.href = blobUrl;
        }
        await drawWaveform(view, canvas, bytes);
      } catch (e) {
        canvas.setAttribute('aria-label', 'No waveform: ' + e.message);
      }
    });
    seen.observe(view.result);
  }

  // Kept as the loudest and softest sample of each of this many stretches, not
  // the samples themselves (a 30 s clip is 10 MB of them).
  const PEAKS = 2048;

  async function drawWaveform(view, canvas, bytes) {
    const buffer = await new OfflineAudioContext(1, 1, 44100).decodeAudioData(bytes);
    const lo = new Float32Array(PEAKS), hi = new Float32Array(PEAKS);
    for (let c = 0; c < buffer.numberOfChannels; c++) {
      const ch = buffer.getChannelData(c);
      for (let i = 0; i < ch.length; i++) {
        const k = Math.floor(i * PEAKS / ch.length);
        if (ch[i] < lo[k]) lo[k] = ch[i];
        if (ch[i] > hi[k]) hi[k] = ch[i];
      }
    }
    view.waveform = { lo, hi };
    paintWaveform(view, canvas);
    new ResizeObserver(() => paintWaveform(view, canvas)).observe(canvas);
  }

  function paintWaveform(view, canvas) {
    const { lo, hi } = view.waveform;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, width, height);
    g.fillStyle = getComputedStyle(canvas).color;
    const mid = height / 2;
    for (let x = 0; x < width; x++) {
      const from = Math.floor(x * PEAKS / width);
      const to = Math.max(from + 1, Math.floor((x + 1) * PEAKS / width));
      let low = 0, high = 0;
      for (let k = from; k < to && k < PEAKS; k++) {
        low = Math.min(low, lo[k]);
        high = Math.max(high, hi[k]);
      }
      const top = mid - Math.min(1, high) * mid, bottom = mid - Math.max(-1, low) * mid;
      g.fillRect(x, top, 1, Math.max(1, bottom - top));
    }
  }

  async function copyCommand(command, copied) {
    try {
      await navigator.clipboard.writeText(command.textContent);
      copied.textContent = 'Copied.';
    } catch (_) {
      // Without clipboard access (e.g. plain http off loopback): select it for Ctrl+C.
      const range = document.createRange();
      range.selectNodeContents(command);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      copied.textContent = 'Selected: press Ctrl+C to copy.';
    }
  }

  // --- the form ---------------------------------------------------------------------

  let statusJob = null;  // the job the status line is about, if any

  function say(text, isError, job) {
    statusJob = job || null;
    statusLine.textContent = text;
    statusLine.classList.toggle('error', Boolean(isError));
  }

  // The status line of the job just submitted, as it goes on.
  function sayJob(d) {
    const seed = ' with seed ' + d.seed;
    if (d.state === 'queued') say('Queued' + seed + '.', false, d.id);
    else if (d.state === 'running') say('Generating' + seed + '…', false, d.id);
    else if (d.state === 'done') say('Done' + seed + (typeof d.elapsed_s === 'number' ? ' in ' + seconds(d.elapsed_s) : '') + '.', false, d.id);
    else if (d.state === 'cancelled') say('Cancelled.', false, d.id);
    else if (d.state === 'failed') say('Failed: ' + (d.error || 'the generation failed') + '.', true, d.id);
  }

  function readForm() {
    const prompt = promptBox.value;
    if (!prompt.trim()) return { field: promptBox, error: 'Type a prompt first.' };
    // Without the limits the service's answer says what is wrong.
    if (limits && new TextEncoder().encode(prompt).length > limits.max_prompt_bytes)
      return { field: promptBox, error: 'The prompt is longer than ' + limits.max_prompt_bytes + ' bytes.' };
    const secondsText = secondsBox.value.trim();
    if (!/^\d+$/.test(secondsText) ||
        (limits && (+secondsText < limits.min_seconds || +secondsText > limits.max_seconds)))
      return {
        field: secondsBox,
        error: 'The length is a whole number of seconds' +
          (limits ? ' from ' + limits.min_seconds + ' to ' + limits.max_seconds : '') + '.',
      };
    const body = { prompt, seconds: +secondsText };
    if (formatExt.size) body.format = $('format').value;
    const seedText = seedBox.value.trim();
    if (seedText) {
      if (!/^-?\d+$/.test(seedText) || +seedText < -2147483648 || +seedText > 2147483647)
        return { field: seedBox, error: 'The seed is a whole number from -2147483648 to 2147483647, or empty for a random one.' };
      body.seed = +seedText;
    }
    return { body };
  }

  async function submit(e) {
    e.preventDefault();
    const { body, field, error } = readForm();
    if (error) {
      say(error, true);
      field.focus();
      return;
    }
    const button = $('generate');
    button.disabled = true;
    try {
      const res = await request('/v1/clips', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (res.status !== 202 && !res.ok) throw await errorOf(res);
      const job = await res.json();
      const view = addView({ prompt: body.prompt, seconds: body.seconds, ...job }, true);
      sayJob(view.data);
      track(view);
    } catch (err) {
      if (err instanceof ServiceError && err.status === 429)
        say('The queue is full' + (err.retryAfter !== null ? '; try again in ' + err.retryAfter + ' s.' : '.') +
            ' (' + err.message + ')', true);
      else say('Not queued: ' + err.message, true);
    } finally {
      button.disabled = false;
    }
  }

  // --- start --------------------------------------------------------------------------

  async function loadJobs(before) {
    const query = '?limit=' + PAGE_SIZE + (before ? '&before=' + encodeURIComponent(before) : '');
    const page = await getJson('/v1/clips' + query);
    const clips = Array.isArray(page) ? page : page.clips || [];
    for (const job of clips) track(addView(job, false));
    // Said only once the service has answered (not while it asks for a token).
    $('empty').hidden = jobs.size > 0;
    olderBefore = page.next || null;
    $('more').hidden = !olderBefore;
  }

  async function start() {
    form.addEventListener('submit', submit);
    tokenForm.addEventListener('submit', onToken);
    promptBox.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        form.requestSubmit();
      }
    });
    $('random-seed').addEventListener('click', () => {
      seedBox.value = '';
      say('The next clip gets a random seed.');
    });
    $('more').addEventListener('click', () => loadJobs(olderBefore).catch((e) => say(e.message, true)));
    try {
      const model = await getJson('/v1/model');
      modelDir = model.dir || null;
      if (model.limits) {
        limits = model.limits;
        promptBox.maxLength = limits.max_prompt_bytes;
        secondsBox.min = String(limits.min_seconds);
        secondsBox.max = String(limits.max_seconds);
      }
      const formatWhat = new Map();
      for (const f of model.formats || []) {
        formatExt.set(f.name, f.ext);
        formatWhat.set(f.name, f.what);
        $('format').append(el('option', { value: f.name, text: f.name }));
      }
      // The chooser shows the name; its whole description is the line below.
      const describe = () => { $('format-hint').textContent = formatWhat.get($('format').value) || ''; };
      $('format').addEventListener('change', describe);
      describe();
      $('format-field').hidden = formatExt.size === 0;
      $('format-hint').hidden = formatExt.size === 0;
      const v = model.versions || {};
      const text = [v.ovtune_tool && 'ovtune ' + v.ovtune_tool, v.libovtune && 'libovtune ' + v.libovtune,
        modelDir && 'models in ' + modelDir].filter(Boolean).join(' · ');
      $('about').textContent = text;
    } catch (e) {
      say('The service did not describe its models: ' + e.message, true);
    }
    try {
      await loadJobs(null);
    } catch (e) {
      say('Could not list the clips: ' + e.message, true);
    }
    document.body.dataset.ready = 'yes';
  }

  start();
})();
