// The browser side of the interop phone: one JsSIP user agent with at most
// one call. driver.mjs calls window.phone.* and receives events through
// window.kaviraReport (exposed by the driver).
(() => {
  let ua = null;
  let session = null;
  let domain = '';
  const remoteAudio = document.getElementById('remote');
  const pcConfig = { iceServers: [] };

  const report = (event, detail = {}) => window.kaviraReport(JSON.stringify({ event, ...detail }));

  function playRemote(pc) {
    const tracks = pc.getReceivers().map(r => r.track).filter(t => t && t.kind === 'audio');
    if (!tracks.length) return;
    remoteAudio.srcObject = new MediaStream(tracks);
    remoteAudio.play().catch(() => {});
  }

  function watchConnection(pc) {
    pc.addEventListener('track', () => playRemote(pc));
    pc.addEventListener('iceconnectionstatechange', () => report('ice', { state: pc.iceConnectionState }));
  }

  function attach(s) {
    session = s;
    const done = () => { if (session === s) session = null; };
    s.on('peerconnection', e => watchConnection(e.peerconnection));
    if (s.connection) watchConnection(s.connection);
    s.on('progress', e => report('progress', { originator: e.originator }));
    s.on('accepted', () => { if (s.connection) playRemote(s.connection); report('accepted'); });
    s.on('confirmed', () => { if (s.connection) playRemote(s.connection); report('confirmed'); });
    s.on('ended', e => { done(); report('ended', { originator: e.originator, cause: e.cause }); });
    s.on('failed', e => { done(); report('failed', { originator: e.originator, cause: e.cause }); });
    s.on('hold', e => report('hold', { originator: e.originator }));
    s.on('unhold', e => report('unhold', { originator: e.originator }));
    s.on('sdp', e => report('sdp', { originator: e.originator, type: e.type, sdp: e.sdp }));
  }

  function current() {
    if (!session) throw new Error('no call');
    return session;
  }

  window.phone = {
    register(ws, user, password, sipDomain) {
      domain = sipDomain;
      return new Promise((resolve, reject) => {
        ua = new JsSIP.UA({
          sockets: [new JsSIP.WebSocketInterface(ws)],
          uri: `sip:${user}@${sipDomain}`,
          password,
          register: true,
          register_expires: 300,
          session_timers: false,
          connection_recovery_min_interval: 2,
          connection_recovery_max_interval: 4,
        });
        ua.on('registered', () => { report('registered'); resolve(true); });
        ua.on('registrationFailed', e => { report('registrationFailed', { cause: e.cause }); reject(new Error(e.cause)); });
        ua.on('newRTCSession', e => {
          if (e.originator !== 'remote') return;
          if (session) { e.session.terminate({ status_code: 486 }); return; }
          attach(e.session);
          report('incoming', { from: e.request.from.uri.user, sdp: e.request.body || '' });
        });
        ua.start();
      });
    },

    call(number, video) {
      if (session) throw new Error('already in a call');
      const s = ua.call(`sip:${number}@${domain}`, {
        mediaConstraints: { audio: true, video: !!video },
        pcConfig,
        eventHandlers: { peerconnection: e => watchConnection(e.peerconnection) },
      });
      attach(s);
      return true;
    },

    answer(video) {
      current().answer({ mediaConstraints: { audio: true, video: !!video }, pcConfig });
      return true;
    },

    hangUp() {
      current().terminate();
      return true;
    },

    // The offer goes in a re-INVITE, or in an UPDATE when useUpdate is true.
    hold(useUpdate) {
      return current().hold({ useUpdate: !!useUpdate }, () => report('holdDone'));
    },

    unhold(useUpdate) {
      return current().unhold({ useUpdate: !!useUpdate }, () => report('unholdDone'));
    },

    dtmf(tones) {
      current().sendDTMF(tones, { transportType: 'RFC2833', duration: 120, interToneGap: 80 });
      return true;
    },

    // Audio totals of the call as the browser's own statistics report them.
    async stats() {
      const out = { call: false, inboundEnergy: 0, inboundBytes: 0, inboundPackets: 0, sourceEnergy: 0,
                    outboundBytes: 0, iceState: '' };
      if (!session || !session.connection) return out;
      out.call = true;
      out.iceState = session.connection.iceConnectionState;
      const report = await session.connection.getStats();
      report.forEach(s => {
        if (s.kind !== 'audio' && s.type !== 'media-source') return;
        if (s.type === 'inbound-rtp') {
          out.inboundEnergy += s.totalAudioEnergy || 0;
          out.inboundBytes += s.bytesReceived || 0;
          out.inboundPackets += s.packetsReceived || 0;
        } else if (s.type === 'outbound-rtp') {
          out.outboundBytes += s.bytesSent || 0;
        } else if (s.type === 'media-source' && s.kind === 'audio') {
          out.sourceEnergy += s.totalAudioEnergy || 0;
        }
      });
      return out;
    },

    // Ends whatever call is left, so the next test starts idle.
    reset() {
      if (session) {
        try { session.terminate(); } catch (e) { /* already ending */ }
        session = null;
      }
      return true;
    },
  };
})();
