#pragma once
// Where the person goes: fractions of the base image's width and height, as
// read from the request and not clamped.

struct PlacementBox {
  double x = 0.0;
  double y = 0.0;
  double w = 0.0;
  double h = 0.0;
};
