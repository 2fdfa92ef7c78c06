#include "scan/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace scan {

bool ParseCount(const std::string& text, std::int64_t* value) {
  if (text.empty() || !(text[0] >= '0' && text[0] <= '9')) return false;
  char* end;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) return false;
  *value = v;
  return true;
}

const char kScanOptionsHelp[] =
    "  --flat F, --dark D       flats or darks: an HDF5 file, a TIFF file, directory or\n"
    "                           pattern, or a number (the same level at every pixel, e.g.\n"
    "                           --dark 0). Required for TIFF input; replace those of an\n"
    "                           HDF5 file\n"
    "  --angles A               START:STEP in degrees, or a text file of one angle per\n"
    "                           projection (replaces /exchange/theta)\n"
    "  --projections FIRST:LAST use projections FIRST to LAST only (from 0)\n"
    "  --zingers THRESHOLD      replace zingers (a sample far above its neighbours in one\n"
    "                           image) more than THRESHOLD noise levels high, e.g. 10, by\n"
    "                           the median of the neighbours; flats and darks of 3 or more\n"
    "                           images are combined by their median (default: counted only)\n"
    "  --rings METHOD[:NAME=VALUE,...]\n"
    "                           remove stripes from the sinograms (rings in the slices):\n"
    "                           none (default; stripes are only looked for), vo or fw\n"
    "  --air FIRST:LAST|auto    make the mean line integral of detector columns FIRST to\n"
    "                           LAST (from 0) 0 in every projection, taking out changes\n"
    "                           of the beam's intensity; auto: the columns at both ends\n"
    "                           that the sample never reaches, found in each sinogram\n"
    "  --entry NAME             the NXtomo entry to read, in an HDF5 file of several\n"
    "  --data PATH              HDF5 path of the images, for any layout: all frames with\n"
    "                           --image-key, else the projections\n"
    "  --flats PATH, --darks PATH\n"
    "                           HDF5 paths of the flat and dark images in the input\n"
    "  --angles-dataset PATH    HDF5 path of the angles (one per frame of --data, or one\n"
    "                           per projection; degrees, or radians by its units)\n"
    "  --image-key PATH         HDF5 path of the image key of each frame of --data\n"
    "  --monitor PATH           HDF5 path of the beam's intensity (a monitor or beam\n"
    "                           current) at each frame; each projection's flat is scaled\n"
    "                           by its value over the flats' (default: an NXtomo entry's\n"
    "                           control/data when there is one)\n"
    "  --center R0/DR           for a full turn: the scan's axis as r0/dr (minus its\n"
    "                           detector position) instead of finding it\n";

bool ParseRange(const std::string& text, std::int64_t* first, std::int64_t* last) {
  const std::size_t colon = text.find(':');
  return colon != std::string::npos && ParseCount(text.substr(0, colon), first) &&
         ParseCount(text.substr(colon + 1), last) && *first <= *last;
}

bool ParseScanOption(const std::string& name, const std::string& value, Options* o) {
  if (name == "--flat") {
    o->flat = value;
  } else if (name == "--dark") {
    o->dark = value;
  } else if (name == "--angles") {
    o->angles = value;
  } else if (name == "--projections") {
    if (!ParseRange(value, &o->first_projection, &o->last_projection)) {
      throw Error("bad --projections " + value + " (FIRST:LAST, numbers from 0, FIRST <= LAST)");
    }
  } else if (name == "--entry" || name == "--data" || name == "--flats" || name == "--darks" ||
             name == "--angles-dataset" || name == "--image-key" || name == "--monitor") {
    (name == "--entry"            ? o->entry
     : name == "--data"           ? o->data
     : name == "--flats"          ? o->flats
     : name == "--darks"          ? o->darks
     : name == "--angles-dataset" ? o->angles_dataset
     : name == "--monitor"        ? o->monitor
                                  : o->image_key) = value;
  } else if (name == "--air") {
    o->air_auto = value == "auto";
    if (o->air_auto) {
      o->air_first = o->air_last = -1;
    } else if (!ParseRange(value, &o->air_first, &o->air_last)) {
      throw Error("bad --air " + value + " (FIRST:LAST, detector columns from 0, or auto)");
    }
  } else if (name == "--center") {
    char* end = nullptr;
    errno = 0;
    const double r = value.empty() ? 0 : std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(r)) {
      throw Error("bad --center " + value + " (r0/dr of the scan's axis, a number)");
    }
    o->axis = r;
  } else if (name == "--rings") {
    o->rings = ParseRings(value);
  } else if (name == "--zingers") {
    char* end = nullptr;
    errno = 0;
    const double t = value.empty() ? 0 : std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(t) || !(t > 0) ||
        t > 1e6) {
      throw Error("bad --zingers " + value +
                  " (a threshold in noise levels, above 0 and at most 1e6, e.g. 10)");
    }
    o->zingers = t;
  } else {
    return false;
  }
  return true;
}

}  // namespace scan
