/*
 * Copies a window's pixels from the X server into a packed RGB buffer, counting distinct pixel
 * values on the way, and writes the buffer as a PNG through GdkPixbuf. The count is returned only
 * once the file is saved; a failure reported by an earlier step gives an empty optional.
 */
#include "ui/testing/window_picture.h"

#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <set>
#include <vector>

namespace installer_ui_lib::testing {
namespace {

// Counting stops here: enough to tell a drawn page from an empty view.
constexpr std::size_t counted_colours = 4096;

// The position and width of a colour channel in a pixel, from its mask.
int shift_of(unsigned long mask) {
    int shift = 0;
    // A mask of 0xff00 loses eight zero bits and gives 8, so (pixel & mask) >> 8 lands in 0 to
    // 255. Without the zero test an empty mask would loop forever.
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

std::optional<std::size_t> save_window_png(Display* display, Window window, const std::filesystem::path& path) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    const int width = attributes.width;
    const int height = attributes.height;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const int red = shift_of(image->red_mask), green = shift_of(image->green_mask), blue = shift_of(image->blue_mask);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    std::set<unsigned long> colours;
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // A result of 4096 therefore means that many colours or more.
            if (colours.size() < counted_colours) colours.insert(pixel);
            pixels[at++] = static_cast<std::uint8_t>((pixel & image->red_mask) >> red);
            pixels[at++] = static_cast<std::uint8_t>((pixel & image->green_mask) >> green);
            pixels[at++] = static_cast<std::uint8_t>((pixel & image->blue_mask) >> blue);
        }
    }
    XDestroyImage(image);
    // GdkPixbuf uses this memory without copying it, so pixels must outlive picture. The row
    // stride is width * 3 because the loop above packs rows without padding.
    GdkPixbuf* picture = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                  nullptr, nullptr);
    if (picture == nullptr) return std::nullopt;
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
    g_object_unref(picture);
    if (error != nullptr) g_error_free(error);
    if (!saved) return std::nullopt;
    return colours.size();
}

}  // namespace installer_ui_lib::testing
