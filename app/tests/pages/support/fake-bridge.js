// A stand-in for the shell's bridge script, served at /__talvero/bridge.js in page tests.
// It expects window.__FAKE_CONFIG__ ({label, responses, positions}) to be set just before it.
// A response is {value}, {error}, {pending: true}, {fetched: path} (the value is fetched from the
// page's server and read as JSON, like the real bridge reads its answers) or
// {sequence: [response, ...]} (one per call,
// the last one repeats); commands without one answer null. listenErrors maps an event name to the
// value its listen() rejects with. `calls` lists invokes and listens together, in order. With
// composited false it offers setShape as the desktop shell does where nothing composites, and
// keeps each shape asked for in `shapes`.
(function () {
  const config = window.__FAKE_CONFIG__ || {};
  const responses = Object.assign({}, config.responses);
  const listenErrors = Object.assign({}, config.listenErrors);
  const positions = (config.positions || []).slice();
  const fake = { invokes: [], listens: [], unlistens: [], windowOps: [], listeners: {}, pending: {}, calls: [] };

  function next(cmd) {
    const response = responses[cmd];
    if (response && response.sequence) {
      return response.sequence.length > 1 ? response.sequence.shift() : response.sequence[0];
    }
    return response;
  }

  function answer(cmd) {
    const response = next(cmd);
    if (response === undefined) return Promise.resolve(null);
    if (response.pending) {
      return new Promise(function (resolve, reject) {
        (fake.pending[cmd] = fake.pending[cmd] || []).push({ resolve: resolve, reject: reject });
      });
    }
    if (response.fetched) {
      return fetch(response.fetched).then(function (r) {
        return r.json();
      });
    }
    if ('error' in response) return Promise.reject(response.error);
    return Promise.resolve(response.value);
  }

  window.__TALVERO__ = {
    label: config.label || 'main',
    version: '0.1.93',
    invoke: function (cmd, args) {
      fake.invokes.push({ cmd: cmd, args: args === undefined ? {} : args });
      fake.calls.push('invoke ' + cmd);
      return answer(cmd);
    },
    listen: function (event, cb) {
      fake.listens.push(event);
      fake.calls.push('listen ' + event);
      if (event in listenErrors) return Promise.reject(listenErrors[event]);
      (fake.listeners[event] = fake.listeners[event] || []).push(cb);
      return Promise.resolve(function () {
        fake.unlistens.push(event);
        fake.listeners[event] = fake.listeners[event].filter(function (c) {
          return c !== cb;
        });
      });
    },
    outerPosition: function () {
      fake.windowOps.push('outerPosition');
      const p = positions.length ? positions.shift() : { x: 0, y: 0 };
      return 'error' in p ? Promise.reject(p.error) : Promise.resolve(p);
    },
    startDragging: function () {
      fake.windowOps.push('startDragging');
      return Promise.resolve();
    },
    minimize: function () {
      fake.windowOps.push('minimize');
      return Promise.resolve();
    },
  };
  fake.shapes = [];
  if (config.composited === false) {
    window.__TALVERO__.composited = false;
    window.__TALVERO__.setShape = function (rows) {
      fake.shapes.push(rows);
      return Promise.resolve(true);
    };
  }

  fake.emit = function (event, payload) {
    (fake.listeners[event] || []).forEach(function (cb) {
      cb({ event: event, payload: payload });
    });
  };
  fake.settle = function (cmd, outcome) {
    const waiting = (fake.pending[cmd] || []).shift();
    if (!waiting) throw new Error('no pending ' + cmd);
    if ('error' in outcome) waiting.reject(outcome.error);
    else waiting.resolve(outcome.value);
  };
  fake.setResponse = function (cmd, response) {
    responses[cmd] = response;
  };
  fake.setListenError = function (event, error) {
    if (error === undefined) delete listenErrors[event];
    else listenErrors[event] = error;
  };
  fake.listenerCount = function (event) {
    return (fake.listeners[event] || []).length;
  };
  window.__fake = fake;
})();
