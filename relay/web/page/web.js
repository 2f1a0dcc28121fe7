// The relay's live view: every tile (<figure class="tile" data-channel=CODE
// data-stream=main|sub>) plays its channel from the WebSocket /live/CODE as
// fragmented MP4 through Media Source Extensions. The relay sends a text
// message {"type":"init",mime,codec,width,height} before each initialisation
// segment (binary), then one fragment per frame; {"type":"unsupported"} for a
// stream it cannot mux. A lost socket comes back by itself, with back-off.
'use strict';

(function () {
  const kRetryMinMs = 500;      // first wait before a reconnect
  const kRetryMaxMs = 8000;     // longest wait
  const kMaxLagS = 0.5;         // further behind the newest frame: jump to it
  const kCatchUpLagS = 0.1;     // further behind: play a little faster until near it again
  const kCatchUpRate = 1.1;
  const kKeepS = 8;             // buffered video kept behind the playing position
  const kMaxQueued = 200;       // fragments waiting for the SourceBuffer; more: start over

  function Tile(figure) {
    this.figure = figure;
    this.video = figure.querySelector('video');
    this.fpsText = figure.querySelector('.fps');
    this.stateText = figure.querySelector('.state');
    this.note = figure.querySelector('.note');
    this.code = figure.dataset.channel;
    this.stream = figure.dataset.stream === 'sub' ? 'sub' : 'main';
    this.hasSub = figure.dataset.hasSub === '1';
    this.retryMs = kRetryMinMs;
    this.ws = null;
    this.source = null;
    this.buffer = null;
    this.queue = [];
    this.frames = 0;
    this.givenUp = false;
    this.video.muted = true;
    this.video.playsInline = true;
    this.countFrames();
    setInterval(() => this.showRate(), 1000);
    this.connect();
  }

  Tile.prototype.url = function (stream) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.host + '/live/' + encodeURIComponent(this.code) + '?stream=' + stream;
  };

  Tile.prototype.setState = function (text) {
    this.stateText.textContent = text;
    this.figure.dataset.state = text;
  };

  Tile.prototype.connect = function () {
    this.setState('connecting');
    const ws = new WebSocket(this.url(this.stream));
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onmessage = (event) => {
      if (ws !== this.ws) {
        return;
      }
      if (typeof event.data === 'string') {
        this.control(JSON.parse(event.data));
      } else {
        this.media(event.data);
      }
    };
    ws.onclose = () => {
      if (ws === this.ws) {
        this.retry();
      }
    };
  };

  Tile.prototype.retry = function () {
    this.ws = null;
    this.stopMedia();
    if (this.givenUp) {
      return;
    }
    const waitMs = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, kRetryMaxMs);
    this.setState('offline, again in ' + (waitMs / 1000).toFixed(1) + ' s');
    setTimeout(() => this.connect(), waitMs);
  };

  Tile.prototype.control = function (message) {
    if (message.type === 'init') {
      if (!window.MediaSource || !MediaSource.isTypeSupported(message.mime)) {
        this.unsupported(message.codec);
        return;
      }
      this.note.hidden = true;
      this.startMedia(message.mime);
      this.figure.dataset.width = message.width;
      this.figure.dataset.height = message.height;
    } else if (message.type === 'unsupported') {
      this.unsupported(message.codec);
    }
  };

  // The browser cannot show the stream: say so, and offer the sub stream when
  // the browser can show that one.
  Tile.prototype.unsupported = function (codec) {
    this.givenUp = true;
    if (this.ws) {
      this.ws.close();
    }
    this.stopMedia();
    this.setState('cannot play');
    const name = codec === 'h265' ? 'H.265' : String(codec).toUpperCase();
    this.note.textContent = 'This browser cannot show ' + name + ' video.';
    this.note.hidden = false;
    if (this.stream !== 'main' || !this.hasSub) {
      return;
    }
    const probe = new WebSocket(this.url('sub'));
    probe.onmessage = (event) => {
      if (typeof event.data !== 'string') {
        return;
      }
      const message = JSON.parse(event.data);
      probe.close();
      if (message.type === 'init' && window.MediaSource && MediaSource.isTypeSupported(message.mime)) {
        const link = document.createElement('a');
        link.href = '/view/' + encodeURIComponent(this.code) + '?stream=sub';
        link.textContent = 'Show the sub stream (' + (message.codec === 'h264' ? 'H.264' : message.codec) + ')';
        this.note.append(' ', link);
      }
    };
  };

  Tile.prototype.startMedia = function (mime) {
    this.stopMedia();
    const source = new MediaSource();
    this.source = source;
    this.queue = [];
    this.video.src = URL.createObjectURL(source);
    source.addEventListener('sourceopen', () => {
      if (source !== this.source) {
        return;
      }
      URL.revokeObjectURL(this.video.src);
      const buffer = source.addSourceBuffer(mime);
      buffer.mode = 'segments';
      buffer.addEventListener('updateend', () => this.afterAppend());
      this.buffer = buffer;
      this.pump();
    });
  };

  Tile.prototype.stopMedia = function () {
    this.buffer = null;
    this.queue = [];
    if (this.source) {
      this.source = null;
      this.video.removeAttribute('src');
      this.video.load();
    }
  };

  Tile.prototype.media = function (data) {
    if (!this.source) {
      return;
    }
    if (this.queue.length >= kMaxQueued) {
      this.ws.close();  // the page cannot keep up: start over from a key frame
      return;
    }
    this.queue.push(data);
    this.pump();
  };

  Tile.prototype.pump = function () {
    const buffer = this.buffer;
    if (!buffer || buffer.updating || this.queue.length === 0) {
      return;
    }
    try {
      buffer.appendBuffer(this.queue.shift());
    } catch (error) {
      if (this.ws) {
        this.ws.close();
      }
    }
  };

  Tile.prototype.afterAppend = function () {
    const buffer = this.buffer;
    const video = this.video;
    if (!buffer) {
      return;
    }
    const ranges = video.buffered;
    if (ranges.length > 0) {
      const start = ranges.start(ranges.length - 1);
      const end = ranges.end(ranges.length - 1);
      const lag = end - video.currentTime;
      if (video.currentTime < start || lag > kMaxLagS) {
        video.currentTime = Math.max(start, end - 0.02);
      } else {
        video.playbackRate = lag > kCatchUpLagS ? kCatchUpRate : 1.0;
      }
      if (video.paused) {
        video.play().catch(() => {});
      }
      if (!buffer.updating && video.currentTime - ranges.start(0) > 2 * kKeepS) {
        buffer.remove(0, video.currentTime - kKeepS);
        return;  // updateend again when done
      }
      this.retryMs = kRetryMinMs;
      if (!video.paused) {
        this.setState('live');
      }
    }
    this.pump();
  };

  Tile.prototype.countFrames = function () {
    const video = this.video;
    if (video.requestVideoFrameCallback) {
      const onFrame = () => {
        this.frames++;
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    } else {
      let last = 0;
      setInterval(() => {
        const quality = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality() : null;
        if (quality) {
          this.frames += Math.max(0, quality.totalVideoFrames - last);
          last = quality.totalVideoFrames;
        }
      }, 250);
    }
  };

  Tile.prototype.showRate = function () {
    this.fpsText.textContent = this.frames + ' fps';
    this.figure.dataset.fps = this.frames;
    this.frames = 0;
  };

  document.addEventListener('DOMContentLoaded', () => {
    document.querySelectorAll('figure.tile').forEach((figure) => new Tile(figure));
  });
})();
