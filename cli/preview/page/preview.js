// The preview page: controls built from the parameters as the module registered them,
// every change sent to the server, which renders it through the module; the page draws
// the newest frame it has and never asks for more than one render at a time.
'use strict';

(() => {
  const token = document.body.dataset.token;
  const $ = (id) => document.getElementById(id);
  const canvas = $('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });

  // What the page knows, also for the browser tests.
  const state = (window.wispfield = {
    info: null,
    latestRequest: 0, // the newest change the server accepted
    shown: null, // the frame on the canvas: seq, request, stage, width, height, ...
    statuses: {}, // request id -> outcome, as the server reports it
    timings: {}, // request id -> {changed, draft, full} in performance.now() milliseconds
    frames: [], // [request, stage] of every frame drawn
    command: '',
    listeners: [], // called with each frame drawn
    // A change is on its way to the server (a Type change asks the module first).
    busy: () => sending || dirty || asking > 0,
    // The pixels of the frame shown, as they came: the canvas keeps colour multiplied by
    // alpha, so reading it back is exact only where alpha is full.
    pixels: () => frameData && frameData.data,
  });

  const controls = {}; // page key -> {param, input, range, label, row}
  let view = 'render';
  let frameData = null; // ImageData of the frame shown
  let frameCanvas = null; // the same, for scaled drawing
  const layers = {}; // "source", "map" -> canvas

  function api(path, query = {}) {
    return `${path}?${new URLSearchParams({ t: token, ...query })}`;
  }

  async function json(path, body) {
    const options = body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) };
    const response = await fetch(api(path), options);
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error || response.statusText);
    return answer;
  }

  function message(text, bad = false) {
    const line = $('message');
    line.textContent = text;
    line.className = bad ? 'bad' : '';
  }

  function stepOf(precision) {
    return precision > 0 ? String(10 ** -precision) : '1';
  }

  // ------------------------------------------------------------ controls

  function row(param, label) {
    const r = document.createElement('label');
    r.className = 'row';
    const name = document.createElement('span');
    name.className = 'name';
    name.id = `label-${param.key || param.index}`;
    name.textContent = label;
    r.append(name);
    return [r, name];
  }

  function buildControls(params) {
    const form = $('params');
    form.textContent = '';
    for (const param of params) {
      const [r, label] = row(param, param.name);
      let input = null;
      let range = null;
      if (param.kind === 'popup') {
        input = document.createElement('select');
        param.choices.forEach((choice, i) => input.add(new Option(choice, String(i + 1))));
        input.value = String(param.default);
        input.addEventListener('change', () => (param.index === 1 ? typeChanged() : changed()));
        r.append(input);
      } else if (param.kind === 'slider' || param.kind === 'angle') {
        range = document.createElement('input');
        range.type = 'range';
        range.id = `range-${param.key}`;
        input = document.createElement('input');
        input.type = 'number';
        input.step = range.step = stepOf(param.precision);
        if (param.kind === 'slider') {
          [range.min, range.max] = param.slider;
          [input.min, input.max] = param.valid;
        } else {
          [range.min, range.max] = [-180, 180];
          if (param.valid) [input.min, input.max] = param.valid;
        }
        input.value = range.value = String(param.default);
        range.addEventListener('input', () => {
          input.value = range.value;
          changed();
        });
        input.addEventListener('change', () => {
          range.value = input.value;
          changed();
        });
        r.append(range, input);
      } else if (param.kind === 'layer') {
        const text = document.createElement('span');
        text.textContent = param.layer || 'None (the layer itself)';
        r.append(text);
      } else {
        continue;
      }
      if (input) input.id = `param-${param.key}`;
      form.append(r);
      if (param.key) controls[param.key] = { param, input, range, label, row: r };
    }
    applyParams(params);
  }

  // The names and enabled states as the module left them.
  function applyParams(params) {
    for (const param of params) {
      const control = controls[param.key];
      if (!control) continue;
      control.label.textContent = param.name;
      control.label.title = param.name;
      for (const element of [control.input, control.range]) if (element) element.disabled = !param.enabled;
      control.row.classList.toggle('disabled', !param.enabled);
    }
  }

  function values() {
    const out = {};
    for (const [key, control] of Object.entries(controls)) {
      out[key] = control.param.kind === 'popup' ? Number(control.input.value) : control.input.value;
    }
    out.depth = $('param-depth').value || null;
    out.downsample = $('param-downsample').value.trim() || '1';
    out.pixel_aspect = $('param-pixel_aspect').value.trim() || '1:1';
    return out;
  }

  // ------------------------------------------------------------ changes

  let sending = false;
  let dirty = false;
  let asking = 0;
  let changedAt = null;

  function changed() {
    if (changedAt === null) changedAt = performance.now();
    dirty = true;
    send();
  }

  // One request in flight at a time; changes made meanwhile go as one, the latest.
  async function send() {
    if (sending || !dirty) return;
    dirty = false;
    sending = true;
    const at = changedAt;
    changedAt = null;
    try {
      const answer = await json('/api/render', values());
      state.latestRequest = answer.request;
      state.timings[answer.request] = { ...state.timings[answer.request], changed: at };
      state.command = answer.command;
      $('command').value = answer.command;
      message('');
    } catch (error) {
      message(error.message, true);
    }
    sending = false;
    send();
  }

  async function typeChanged() {
    ++asking;
    try {
      const answer = await json('/api/ui', { type: Number(controls.type.input.value) });
      applyParams(answer.params);
    } catch (error) {
      message(error.message, true);
    }
    --asking;
    changed();
  }

  // ------------------------------------------------------------ frames

  async function waitLoop() {
    let version = 0;
    for (;;) {
      let news;
      try {
        const response = await fetch(api('/api/wait', { after: version }));
        news = await response.json();
        if (!response.ok) throw new Error(news.error || response.statusText);
      } catch (error) {
        message(`The preview has stopped (${error.message}).`, true);
        return;
      }
      version = news.version;
      showLog(news.requests);
      if (news.frame && (!state.shown || news.frame.seq > state.shown.seq) && news.frame.request >= state.latestRequest) {
        await fetchFrame();
      }
    }
  }

  async function fetchFrame() {
    const response = await fetch(api('/api/frame'));
    if (!response.ok) return;
    const meta = JSON.parse(response.headers.get('X-Frame'));
    const pixels = new Uint8ClampedArray(await response.arrayBuffer());
    // A frame of an older change is stale once a newer one is on its way.
    if (meta.request < state.latestRequest || (state.shown && meta.seq <= state.shown.seq)) return;
    frameData = new ImageData(pixels, meta.width, meta.height);
    frameCanvas = null; // made when the frame is drawn scaled
    state.shown = meta;
    state.frames.push([meta.request, meta.stage]);
    if (state.frames.length > 200) state.frames.shift();
    // The frame may come before the answer to the change that asked for it.
    const timing = (state.timings[meta.request] ??= {});
    if (timing[meta.stage] === undefined) {
      timing[meta.stage] = performance.now();
      timing[`${meta.stage}_ms`] = meta.ms;
    }
    paint();
    const size = `${meta.width}×${meta.height}`;
    const scaled = meta.downsample[0] > 1 || meta.downsample[1] > 1 ? `, downsampled ${meta.downsample.join('×')}` : '';
    $('status').textContent = `#${meta.request} ${meta.stage}: ${size}${scaled}, rendered in ${meta.ms.toFixed(1)} ms`;
    for (const listener of [...state.listeners]) listener(meta);
  }

  function showLog(requests) {
    const log = $('log');
    log.textContent = '';
    for (const r of requests.slice(-12).reverse()) {
      state.statuses[r.id] = r;
      const item = document.createElement('li');
      item.value = r.id;
      item.className = r.outcome;
      item.textContent = r.outcome + (r.stage ? ` (${r.stage})` : '') + (r.error ? `: ${r.error}` : '');
      log.append(item);
    }
    for (const r of requests) state.statuses[r.id] = r;
    const latest = state.statuses[state.latestRequest];
    if (latest && latest.outcome === 'failed') message(`Render #${latest.id} failed: ${latest.error}`, true);
  }

  async function layer(which) {
    if (!layers[which]) {
      const response = await fetch(api('/api/image', { which }));
      if (!response.ok) return null;
      const width = Number(response.headers.get('X-Width'));
      const height = Number(response.headers.get('X-Height'));
      const pixels = new Uint8ClampedArray(await response.arrayBuffer());
      const c = document.createElement('canvas');
      c.width = width;
      c.height = height;
      c.getContext('2d').putImageData(new ImageData(pixels, width, height), 0, 0);
      layers[which] = c;
    }
    return layers[which];
  }

  function paint() {
    const meta = state.shown;
    const width = meta ? meta.full_width : state.info.width;
    const height = meta ? meta.full_height : state.info.height;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    context.imageSmoothingEnabled = true;
    const drawRender = () => {
      if (!meta) return context.clearRect(0, 0, width, height);
      if (meta.width === width && meta.height === height) return context.putImageData(frameData, 0, 0);
      if (!frameCanvas) {
        frameCanvas = document.createElement('canvas');
        frameCanvas.width = meta.width;
        frameCanvas.height = meta.height;
        frameCanvas.getContext('2d').putImageData(frameData, 0, 0);
      }
      context.clearRect(0, 0, width, height);
      context.drawImage(frameCanvas, 0, 0, width, height);
    };
    const drawLayer = (c) => {
      context.clearRect(0, 0, width, height);
      if (c) context.drawImage(c, 0, 0, width, height);
    };
    if (view === 'render') {
      drawRender();
    } else if (view === 'source' || view === 'map') {
      drawLayer(layers[view]);
    } else {
      drawRender();
      const x = Math.round((width * Number($('split').value)) / 100);
      context.save();
      context.beginPath();
      context.rect(0, 0, x, height);
      context.clip();
      drawLayer(layers.source);
      context.restore();
      context.fillStyle = '#fff';
      context.fillRect(x, 0, 1, height);
    }
  }

  // ------------------------------------------------------------ actions

  async function copyCommand() {
    const box = $('command');
    try {
      await navigator.clipboard.writeText(box.value);
    } catch {
      box.select();
      document.execCommand('copy');
    }
    message('Command copied.');
  }

  async function save() {
    try {
      const answer = await json('/api/save', { request: state.latestRequest });
      message(`Saved ${answer.saved}`);
    } catch (error) {
      message(error.message, true);
    }
  }

  async function start() {
    try {
      state.info = await json('/api/info');
    } catch (error) {
      message(error.message, true);
      return;
    }
    const info = state.info;
    $('file').textContent =
      `${info.input}${info.map ? ` (map ${info.map})` : ''}, ${info.width}×${info.height}, ${info.file_depth}-bit file`;
    if (info.depth) $('param-depth').value = info.depth;
    buildControls(info.params);
    for (const id of ['param-depth', 'param-downsample', 'param-pixel_aspect']) $(id).addEventListener('change', changed);
    for (const radio of document.querySelectorAll('input[name=view]')) {
      radio.addEventListener('change', async () => {
        view = radio.value;
        $('split').hidden = view !== 'split';
        if (view !== 'render') await layer(view === 'map' ? 'map' : 'source');
        paint();
      });
    }
    $('split').addEventListener('input', paint);
    $('copy').addEventListener('click', copyCommand);
    $('save').addEventListener('click', save);
    paint();
    waitLoop();
    changed();
  }

  start();
})();
