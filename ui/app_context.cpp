#include "ui/app_context.h"

#include <array>

#include "ui/embedded_assets.h"

namespace installer_ui_lib {
namespace {

constexpr int icon_size = 32;

// The product's icon: a white "V" on a rounded blue square, drawn at compile
// time so the context needs no file.
constexpr std::array<unsigned char, icon_size * icon_size * 4> make_icon() {
    std::array<unsigned char, icon_size * icon_size * 4> pixels{};
    auto near_segment = [](double px, double py, double ax, double ay, double bx, double by, double width) {
        double dx = bx - ax, dy = by - ay;
        double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        double cx = ax + t * dx - px, cy = ay + t * dy - py;
        return cx * cx + cy * cy <= width * width;
    };
    for (int y = 0; y < icon_size; ++y) {
        for (int x = 0; x < icon_size; ++x) {
            double px = x + 0.5, py = y + 0.5;
            // Rounded corners of radius 6.
            double cx = px < 6 ? 6 : (px > 26 ? 26 : px);
            double cy = py < 6 ? 6 : (py > 26 ? 26 : py);
            bool inside = (px - cx) * (px - cx) + (py - cy) * (py - cy) <= 36 && px >= 0 && py >= 0;
            bool letter = near_segment(px, py, 9, 9, 16, 24, 2.2) || near_segment(px, py, 23, 9, 16, 24, 2.2);
            auto* pixel = &pixels[static_cast<std::size_t>((y * icon_size + x) * 4)];
            if (!inside) continue;  // transparent
            pixel[0] = letter ? 255 : 31;
            pixel[1] = letter ? 255 : 78;
            pixel[2] = letter ? 255 : 140;
            pixel[3] = 255;
        }
    }
    return pixels;
}

constexpr auto icon_pixels = make_icon();

}  // namespace

shell::OptionTable option_table() {
    return {
        "Vantorel Installer",
        {
            {"bundle", "b", true, "Path to the product bundle; overrides $INSTALLER_BUNDLE and the embedded default"},
            {"harbor-host", "", true, "Harbor registry host; overrides $INSTALLER_HARBOR_HOST and the baked default"},
            {"harbor-username", "", true,
             "Harbor registry username (empty = anonymous); overrides $INSTALLER_HARBOR_USERNAME and the baked "
             "default"},
            {"harbor-password", "", true,
             "Harbor registry password (empty = anonymous); overrides $INSTALLER_HARBOR_PASSWORD and the baked "
             "default"},
            {"ignore-update", "", false, "Skip the startup check for a newer published installer version"},
        },
    };
}

shell::AppContext build_app_context() {
    shell::AppContext context{
        .product_name = "Vantorel Installer",
        .version = "0.1.0",
        .identifier = "com.vantorel.installer",
        .package_name = "installer-ui",
        .window =
            {
                .label = "main",
                .page = "index.html",
                .title = "Vantorel Installer",
                .width = 1200,
                .height = 650,
                .resizable = true,
                // Above the 1 MiB the page imports of a configuration: any
                // file it could take arrives whole, and one cut short is
                // refused as too large, as a chosen file of that size is.
                .max_dropped_file_bytes = 2 * 1024 * 1024,
            },
        .options = option_table(),
        .icon_rgba = icon_pixels,
        .icon_size = icon_size,
        .assets = shell::AssetStore(embedded_assets()),
    };
    return context;
}

}  // namespace installer_ui_lib
