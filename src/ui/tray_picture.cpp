#include "ui/tray_picture.h"

#include <algorithm>
#include <cmath>

namespace grimtally {
namespace {

// Everything is laid out in a unit square, y downwards, and sampled on a grid inside each
// pixel: kGrid x kGrid samples give the edges their smoothness.
constexpr int kGrid = 6;

struct Vec {
  double x, y;
};
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y}; }
Vec operator*(Vec a, double k) { return {a.x * k, a.y * k}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
double length(Vec a) { return std::sqrt(dot(a, a)); }

struct Colour {
  double r, g, b;  // 0..1
};
constexpr Colour hex(std::uint32_t rgb) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0};
}

// Distances (negative inside) of the few shapes the pictures are made of.
double circle(Vec p, Vec c, double r) { return length(p - c) - r; }
double capsule(Vec p, Vec a, Vec b, double r) {
  const Vec ab = b - a;
  const double t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0, 1.0);
  return length(p - (a + ab * t)) - r;
}
// A ring of radius r and half-width w around c.
double ring(Vec p, Vec c, double r, double w) { return std::abs(length(p - c) - r) - w; }
// Inside the triangle abc (either winding): a negative value, else positive.
double side(Vec p, Vec from, Vec to) {
  return (to.x - from.x) * (p.y - from.y) - (to.y - from.y) * (p.x - from.x);
}
double triangle(Vec p, Vec a, Vec b, Vec c) {
  const double s1 = side(p, a, b), s2 = side(p, b, c), s3 = side(p, c, a);
  const bool inside = (s1 >= 0 && s2 >= 0 && s3 >= 0) || (s1 <= 0 && s2 <= 0 && s3 <= 0);
  return inside ? -1 : 1;
}

// The shield: straight sides down to its shoulders, then two arcs that meet in a point.
constexpr double kShieldLeft = 0.08, kShieldRight = 0.70, kShieldTop = 0.05;
constexpr double kShoulder = 0.42, kTip = 0.95;
double shield(Vec p) {
  const double cx = (kShieldLeft + kShieldRight) / 2, half = (kShieldRight - kShieldLeft) / 2;
  const double drop = kTip - kShoulder;
  const double off = (drop * drop - half * half) / (2 * half), radius = off + half;
  const double sides = std::max({kShieldLeft - p.x, p.x - kShieldRight, kShieldTop - p.y});
  if (p.y <= kShoulder) return sides;
  return std::max(
      {sides, circle(p, {cx + off, kShoulder}, radius), circle(p, {cx - off, kShoulder}, radius)});
}
// The emblem's lighter chevron across the shield.
double chevron(Vec p) {
  const double cx = (kShieldLeft + kShieldRight) / 2;
  return std::min(capsule(p, {kShieldLeft + 0.12, 0.46}, {cx, 0.30}, 0.06),
                  capsule(p, {cx, 0.30}, {kShieldRight - 0.12, 0.46}, 0.06));
}

constexpr Vec kBadge{0.68, 0.68};
constexpr double kBadgeRadius = 0.32, kBadgeRim = 0.045;

struct Look {
  Colour badge;
  double (*glyph)(Vec local);  // in badge units: the badge is the circle of radius 1
};

double checkGlyph(Vec q) {
  return std::min(capsule(q, {-0.48, 0.02}, {-0.14, 0.38}, 0.16),
                  capsule(q, {-0.14, 0.38}, {0.50, -0.36}, 0.16));
}
double exclamationGlyph(Vec q) {
  return std::min(capsule(q, {0, -0.52}, {0, 0.08}, 0.16), circle(q, {0, 0.46}, 0.16));
}
double pauseGlyph(Vec q) {
  return std::min(capsule(q, {-0.25, -0.42}, {-0.25, 0.42}, 0.15),
                  capsule(q, {0.25, -0.42}, {0.25, 0.42}, 0.15));
}
// A ring open at the top right with an arrowhead at its end: "turning". The gap runs from
// straight up to just above the right, where the slope -y/x passes 0.158 (9 degrees).
double turningGlyph(Vec q) {
  const bool inGap = q.x >= 0 && q.y < 0 && -q.y > 0.158 * q.x;
  const double band = inGap ? 1 : ring(q, {0, 0}, 0.52, 0.14);
  const Vec tip{0, -0.52};
  const double head =
      triangle(q, tip + Vec{-0.02, -0.36}, tip + Vec{-0.02, 0.36}, tip + Vec{0.40, 0});
  return std::min(band, head);
}

Look lookOf(TrayState s) {
  switch (s) {
    case TrayState::Synced:
      return {hex(0x2e9e44), checkGlyph};
    case TrayState::Syncing:
      return {hex(0x2f7fd8), turningGlyph};
    case TrayState::NeedsAttention:
      return {hex(0xd8402a), exclamationGlyph};
    case TrayState::Paused:
      return {hex(0x80868f), pauseGlyph};
  }
  return {hex(0x000000), checkGlyph};
}

// The colour at one sample point, or none where the picture is transparent.
bool sample(const Look& look, Vec p, Colour& out) {
  const double badge = circle(p, kBadge, kBadgeRadius);
  if (badge < 0) {
    const Vec q = (p - kBadge) * (1 / (kBadgeRadius - kBadgeRim));
    if (badge > -kBadgeRim) {
      out = hex(0x1b1e23);
    } else if (look.glyph(q) < 0) {
      out = hex(0xffffff);
    } else {
      out = look.badge;
    }
    return true;
  }
  const double body = shield(p);
  if (body >= 0) return false;
  if (body > -0.05) {
    out = hex(0x4a3510);
  } else if (chevron(p) < 0) {
    out = hex(0xf7dc8a);
  } else {
    out = hex(0xe2ad2f);
  }
  return true;
}

std::uint32_t channel(double v) {
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, 1.0) * 255 + 0.5);
}

}  // namespace

TrayPicture drawTrayPicture(TrayState state, int size) {
  TrayPicture pic;
  pic.size = size;
  pic.argb.resize(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  const Look look = lookOf(state);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0;
      int hits = 0;
      for (int sy = 0; sy < kGrid; ++sy) {
        for (int sx = 0; sx < kGrid; ++sx) {
          const Vec p{(x + (sx + 0.5) / kGrid) / size, (y + (sy + 0.5) / kGrid) / size};
          Colour c;
          if (!sample(look, p, c)) continue;
          r += c.r;
          g += c.g;
          b += c.b;
          ++hits;
        }
      }
      std::uint32_t px = 0;
      if (hits > 0) {
        px = channel(static_cast<double>(hits) / (kGrid * kGrid)) << 24 | channel(r / hits) << 16 |
             channel(g / hits) << 8 | channel(b / hits);
      }
      pic.argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
               static_cast<std::size_t>(x)] = px;
    }
  }
  return pic;
}

std::shared_ptr<const std::vector<TrayPicture>> trayPictures(TrayState state) {
  auto pictures = std::make_shared<std::vector<TrayPicture>>();
  for (int size : kTrayPictureSizes) pictures->push_back(drawTrayPicture(state, size));
  return pictures;
}

}  // namespace grimtally
