/*
 * Hands `base` back unchanged; the other two arguments are not read.
 */
#include "pipeline/composite.h"

RgbaRaster composite_onto(RgbaRaster base, const RgbaRaster&, const PlacementBox&) { return base; }
