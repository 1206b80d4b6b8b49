// TEMPORARY: a stand-in for the PNG encoder, which is written elsewhere;
// this file goes away when it arrives.
#include "output/encode_png.h"

std::optional<std::string> encode_png(const RgbaRaster&, ByteSink&) { return "PNG encoder pending"; }
