#include "sip/MediaWarmUp.h"

#include <gst/gst.h>

#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kavira::MediaWarmUp {

namespace {

std::once_flag started;
std::atomic<bool> running{false};

// One of each element a call builds, inside webrtcbin too: loading a
// plug-in is a file read and a symbol resolution, and the DTLS elements
// make the process's certificate when the first of them is created.
void warmUp(AudioDevices::Mode mode)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    const char *factories[] = {
        "webrtcbin", "webrtcdsp", "webrtcechoprobe", "audioconvert", "audioresample", "capsfilter", "volume",
        "opusenc", "rtpopuspay", "opusdec", "rtpopusdepay", "mulawenc", "mulawdec", "alawenc", "alawdec",
        "rtppcmupay", "rtppcmudepay", "rtppcmapay", "rtppcmadepay", "rtpdtmfsrc", "rtpdtmfmux", "queue",
        "funnel", "fakesink", "rtpbin", "rtpfunnel", "rtpstorage", "rtprtxsend", "rtprtxreceive",
        "rtpulpfecenc", "rtpredenc", "rtpssrcdemux", "rtpjitterbuffer", "nicesrc", "nicesink", "dtlssrtpenc",
        "dtlssrtpdec", "srtpenc", "srtpdec"};
    for (const char *name : factories)
        if (GstElement *element = gst_element_factory_make(name, nullptr)) {
            gst_object_ref_sink(element);
            gst_object_unref(element);
        }
    // The device elements themselves: opening a device is left to the call.
    for (GstElement *device : {AudioDevices::makeSource(mode, 440.0), AudioDevices::makeSink(mode)})
        if (device) {
            gst_object_ref_sink(device);
            gst_object_unref(device);
        }
}

} // namespace

void start(AudioDevices::Mode mode)
{
    std::call_once(started, [mode] {
#ifdef __GLIBC__
        // Every call starts new streaming threads. glibc would spread them
        // over up to eight arenas a core, where what the libraries keep of
        // each call pins pages partly used: over 500 calls the resident
        // size grew by 3.2-3.5 MiB against the heap's 1.9. With two arenas
        // it follows the heap; four did not help.
        mallopt(M_ARENA_MAX, 2);
#endif
        running = true;
        // The global pool waits for its work when the application ends.
        QThreadPool::globalInstance()->start([mode] {
            warmUp(mode);
            running = false;
        });
    });
}

bool wait(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (running && !deadline.hasExpired())
        QThread::msleep(5);
    return !running;
}

} // namespace kavira::MediaWarmUp
