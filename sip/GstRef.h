#pragma once

// Owned references to GStreamer and GLib objects: a handle lets go of its
// reference when it goes, so that no path of the media code can forget an
// unref or make one twice.
#include <gst/gst.h>

#include <memory>

namespace kavira::media {

struct ObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsUnref {
    void operator()(GstCaps *caps) const { gst_caps_unref(caps); }
};
struct TextFree {
    void operator()(gchar *text) const { g_free(text); }
};
struct ErrorFree {
    void operator()(GError *error) const { g_error_free(error); }
};

// An element, pad, bin or bus (any GstObject).
template<class T>
using Ref = std::unique_ptr<T, ObjectUnref>;
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;
using TextRef = std::unique_ptr<gchar, TextFree>;
using ErrorRef = std::unique_ptr<GError, ErrorFree>;

// An element just made holds a floating reference: taking it here means an
// element that never reaches a bin is freed too. A bin that gets it takes a
// reference of its own.
[[nodiscard]] inline Ref<GstElement> owned(GstElement *element)
{
    return Ref<GstElement>(element ? GST_ELEMENT(gst_object_ref_sink(element)) : nullptr);
}

[[nodiscard]] inline Ref<GstPad> staticPad(GstElement *element, const char *name)
{
    return Ref<GstPad>(gst_element_get_static_pad(element, name));
}

[[nodiscard]] inline Ref<GstPad> requestPad(GstElement *element, const char *name)
{
    return Ref<GstPad>(gst_element_request_pad_simple(element, name));
}

[[nodiscard]] inline CapsRef caps(const char *text)
{
    return CapsRef(gst_caps_from_string(text));
}

} // namespace kavira::media
