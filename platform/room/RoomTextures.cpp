// The simulated rooms' procedural textures: seeded noise, wood grain,
// shapes and text, one kind of picture a TextureKind (RoomScene.h).
#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "platform/room/RoomSceneParts.h"

namespace kestrel::tracking::room {

namespace {

// Many positions and sizes below are plain pixel numbers that fit a 512 square, such as the door's
// lower panels ending at 480, so changing the texture size means going through them again.
constexpr int N = kTextureSize;

// Smooth value noise in [0, 1]: random values on a coarse grid, cubic
// interpolation to full size.
cv::Mat noise(cv::RNG& rng, int cellsX, int cellsY) {
    // The cv::Mat constructor takes rows first, hence cellsY before cellsX. Unequal counts stretch
    // the pattern: 6 by 160 cells gives streaks about 85 pixels long and 3 high, which is how the
    // grain of wood is made.
    cv::Mat small(std::max(2, cellsY), std::max(2, cellsX), CV_32F), out;
    rng.fill(small, cv::RNG::UNIFORM, 0.0f, 1.0f);
    // Cubic interpolation can overshoot the grid's values slightly, so a field may stray a little
    // outside 0 to 1.
    cv::resize(small, out, {N, N}, 0, 0, cv::INTER_CUBIC);
    return out;
}

cv::Mat octaves(cv::RNG& rng, std::initializer_list<std::pair<int, float>> levels) {
    cv::Mat sum(N, N, CV_32F, cv::Scalar(0));
    float total = 0;
    // Both sums belong to the loop body, joined by the comma. Dividing by the total weight keeps
    // the result in the range of a single field: weights 1 and 0.5 count as two thirds and one
    // third.
    for (auto [cells, weight] : levels) sum += noise(rng, cells, cells) * weight, total += weight;
    return sum / total;
}

// BGR image (CV_32FC3, 0..1) of one colour modulated by a grey field.
cv::Mat shade(const cv::Mat& field, const cv::Vec3f& bgr, float low, float high) {
    // The field is mapped linearly, 0 to low and 1 to high. A high above 1 may push a channel past
    // 1, which makeTexture cuts off when it converts to bytes.
    cv::Mat out(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) out.at<cv::Vec3f>(y, x) = bgr * (low + (high - low) * field.at<float>(y, x));
    return out;
}

cv::Scalar colour(cv::RNG& rng, double low = 0.1, double high = 0.95) {
    // The braces fix the order of the three draws, so a given generator state gives the same
    // colour.
    return {rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high)};
}

std::string randomWord(cv::RNG& rng, int letters) {
    std::string w;
    for (int i = 0; i < letters; ++i)
        w.push_back(char(rng.uniform(0, 2) ? 'A' + rng.uniform(0, 26) : 'a' + rng.uniform(0, 26)));
    return w;
}

// Lines of words filling a block: what text looks like to a feature detector.
void textBlock(cv::Mat& img, cv::RNG& rng, cv::Rect area, double scale, const cv::Scalar& ink) {
    // A line is 24 pixels times the scale, plus 4: 16 pixels at scale 0.5. putText places text by
    // its baseline, so the first line sits one line height below the area's top.
    int lineHeight = int(24 * scale) + 4;
    for (int y = area.y + lineHeight; y < area.y + area.height; y += lineHeight) {
        int x = area.x;
        while (true) {
            std::string w = randomWord(rng, rng.uniform(2, 8));
            int baseline = 0;
            cv::Size s = cv::getTextSize(w, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
            // The first word that does not fit ends the line and is dropped, but its draws have
            // already advanced the generator. An area narrower than any word therefore stays empty
            // instead of looping forever.
            if (x + s.width > area.x + area.width) break;
            cv::putText(img, w, {x, y}, cv::FONT_HERSHEY_SIMPLEX, scale, ink, scale > 0.6 ? 2 : 1, cv::LINE_AA);
            x += s.width + int(10 * scale) + 2;
        }
    }
}

void randomShapes(cv::Mat& img, cv::RNG& rng, int count, cv::Rect area) {
    for (int i = 0; i < count; ++i) {
        // Only the centre is kept inside the area. A shape may spill over its edges, so whatever
        // must stay readable is drawn afterwards.
        cv::Point c(area.x + rng.uniform(0, area.width), area.y + rng.uniform(0, area.height));
        // The upper bound of uniform is exclusive and must exceed the lower one, hence the 11 for
        // areas under 44 pixels wide. Across the full width of 512, sizes run from 10 to 127.
        int s = rng.uniform(10, std::max(11, area.width / 4));
        cv::Scalar col = colour(rng);
        switch (rng.uniform(0, 4)) {
        case 0: cv::circle(img, c, s / 2, col, cv::FILLED, cv::LINE_AA); break;
        case 1: cv::rectangle(img, {c.x - s / 2, c.y - s / 3, s, s * 2 / 3}, col, cv::FILLED); break;
        case 2: {
            std::vector<cv::Point> tri{
                {c.x, c.y - s / 2}, {c.x - s / 2, c.y + s / 2}, {c.x + s / 2 + rng.uniform(-5, 5), c.y + s / 3}};
            cv::fillConvexPoly(img, tri, col, cv::LINE_AA);
            break;
        }
        default:
            cv::line(img, c, {c.x + rng.uniform(-s, s), c.y + rng.uniform(-s, s)}, col, rng.uniform(2, 7), cv::LINE_AA);
        }
    }
}

cv::Mat plaster(cv::RNG& rng, cv::Vec3f tint, float amplitude) {
    // Coarse blotches count twice as much as the finer ones. With the ceiling's amplitude of
    // 0.008, a channel at 0.95 varies only by about 2 of 255 levels either way.
    cv::Mat f = octaves(rng, {{6, 1.0f}, {24, 0.5f}});
    return shade(f, {tint[2], tint[1], tint[0]}, 1 - amplitude, 1 + amplitude);  // tint given as RGB
}

cv::Mat planks(cv::RNG& rng) {
    cv::Mat out(N, N, CV_32FC3);
    cv::Mat grain = noise(rng, 6, 160), fine = noise(rng, 20, 400), blotch = noise(rng, 8, 8);
    const int rowHeight = 26;
    // Twenty rows cover the picture; the last starts at pixel 494 and is cut to 18 pixels.
    for (int row = 0; row * rowHeight < N; ++row) {
        // Starting each row up to 299 pixels left of the picture staggers the joints between rows.
        int x = -rng.uniform(0, 300);
        while (x < N) {
            int length = rng.uniform(140, 380);
            cv::Vec3f base(0.28f + float(rng.uniform(-0.05, 0.05)), 0.45f + float(rng.uniform(-0.07, 0.07)),
                           0.66f + float(rng.uniform(-0.08, 0.08)));
            for (int y = row * rowHeight; y < std::min(N, (row + 1) * rowHeight); ++y)
                for (int xx = std::max(0, x); xx < std::min(N, x + length); ++xx) {
                    // Shifting the grain by 37 pixels a row, wrapped at the width, keeps streaks
                    // from running straight on into the next row. The factor g lies between about
                    // 0.72 and 1.27.
                    float g = 0.72f + 0.3f * grain.at<float>(y, (xx + row * 37) % N) + 0.1f * fine.at<float>(y, xx) +
                              0.15f * blotch.at<float>(y, xx);
                    // Dark seams are the row's top line and the board's first two columns. A board
                    // that starts well left of the picture shows no vertical seam.
                    bool seam = y == row * rowHeight || xx == x || xx == x + 1;
                    out.at<cv::Vec3f>(y, xx) = base * (seam ? 0.35f : g);
                }
            // A knot or two.
            for (int k = rng.uniform(0, 3); k > 0; --k) {
                // These margins keep a knot within its own board: the centre is at most length -
                // 11 along it and the half-width at most 9. The next board, painted later, thus
                // never cuts one off.
                cv::Point c(x + rng.uniform(10, std::max(11, length - 10)),
                            row * rowHeight + rng.uniform(6, rowHeight - 6));
                cv::ellipse(out, c, {rng.uniform(4, 10), rng.uniform(2, 5)}, 0, 0, 360, cv::Scalar(base * 0.45f),
                            cv::FILLED, cv::LINE_AA);
            }
            x += length;
        }
    }
    return out;
}

cv::Mat wood(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat grain = noise(rng, 5, 120), rings = noise(rng, 3, 40);
    cv::Mat out(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // The noise bends the phase of the sine, by up to about 30 radians or nearly five
            // rings, while the term in x adds some two and a half more across the picture. The
            // result r stays between 0 and 1.
            float r = 0.5f + 0.5f * std::sin(30.0f * rings.at<float>(y, x) + 0.03f * float(x));
            float g = 0.7f + 0.2f * grain.at<float>(y, x) + 0.15f * r;
            // The tint is RGB and the picture BGR, so its channels are taken in reverse.
            out.at<cv::Vec3f>(y, x) = cv::Vec3f(0.3f * tint[2], 0.5f * tint[1], 0.72f * tint[0]) * g;
        }
    for (int k = rng.uniform(3, 8); k > 0; --k)
        cv::ellipse(out, {rng.uniform(0, N), rng.uniform(0, N)}, {rng.uniform(5, 14), rng.uniform(3, 7)}, 0, 0, 360,
                    cv::Scalar(0.12, 0.22, 0.33), cv::FILLED, cv::LINE_AA);
    return out;
}

cv::Mat poster(cv::RNG& rng) {
    cv::Mat img(N, N, CV_32FC3, colour(rng, 0.5, 1.0));
    randomShapes(img, rng, rng.uniform(8, 16), {0, 0, N, N * 2 / 3});
    cv::putText(img, randomWord(rng, rng.uniform(4, 7)), {20, N * 2 / 3 + 60}, cv::FONT_HERSHEY_DUPLEX, 2.0,
                colour(rng, 0.0, 0.4), 4, cv::LINE_AA);
    textBlock(img, rng, {20, N * 2 / 3 + 70, N - 40, N / 3 - 80}, 0.55, cv::Scalar(0.1, 0.1, 0.1));
    // The border comes last to cover shapes that reach the edge. Its stroke is centred on the
    // picture's edge, so only about half of the 8 pixels shows.
    cv::rectangle(img, {0, 0, N, N}, colour(rng, 0.0, 0.3), 8);
    return img;
}

cv::Mat books(cv::RNG& rng) {
    cv::Mat img(N, N, CV_32FC3, cv::Scalar(0.08, 0.08, 0.1));
    int x = 0;
    while (x < N) {
        // Books are 18 to 59 pixels wide and start at differing heights. The dark background shows
        // above them and in the 2 pixels left free beside each.
        int w = rng.uniform(18, 60), top = rng.uniform(0, N / 4);
        cv::Scalar col = colour(rng, 0.1, 0.9);
        cv::rectangle(img, {x, top, w - 2, N - top}, col, cv::FILLED);
        for (int band = rng.uniform(0, 4); band > 0; --band) {
            int y = rng.uniform(top, N - 20);
            cv::rectangle(img, {x + 2, y, w - 6, rng.uniform(4, 18)}, colour(rng), cv::FILLED);
        }
        // A title: short dark strokes down the spine.
        for (int y = top + rng.uniform(20, 60); y < N - 80; y += rng.uniform(14, 26))
            cv::rectangle(img, {x + w / 3, y, std::max(3, w / 3), rng.uniform(5, 12)},
                          cv::Scalar(0.95, 0.95, 0.95) - col, cv::FILLED);
        x += w;
    }
    return img;
}

cv::Mat cardboard(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{8, 1.0f}, {64, 0.4f}});
    cv::Mat img = shade(f, {0.38f, 0.58f, 0.74f}, 0.85f, 1.1f);
    int tape = rng.uniform(N / 3, N * 2 / 3);
    cv::rectangle(img, {tape - 30, 0, 60, N}, cv::Scalar(0.55, 0.7, 0.8), cv::FILLED);
    // The ranges keep the label inside the picture: its right edge is at most 119 + 299 = 418, and
    // its bottom at most 199 + 219 = 418. Drawn after the tape, it may cover part of it.
    cv::Rect label(rng.uniform(20, 120), rng.uniform(20, 200), rng.uniform(180, 300), rng.uniform(120, 220));
    cv::rectangle(img, label, cv::Scalar(0.95, 0.95, 0.95), cv::FILLED);
    textBlock(img, rng, {label.x + 8, label.y, label.width - 16, label.height - 8}, 0.5, cv::Scalar(0.05, 0.05, 0.05));
    for (int i = 0; i < 3; ++i) {
        cv::Point p(rng.uniform(30, N - 60), rng.uniform(N / 2, N - 60));
        cv::arrowedLine(img, p, {p.x, p.y - 50}, cv::Scalar(0.1, 0.1, 0.1), 6, cv::LINE_AA, 0, 0.4);
    }
    randomShapes(img, rng, 4, {0, N * 2 / 3, N, N / 3});
    return img;
}

cv::Mat window(cv::RNG& rng) {
    cv::Mat clouds = octaves(rng, {{5, 1.0f}, {17, 0.5f}});
    cv::Mat img(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // Stretching the noise leaves clear sky below about 0.34 and full cloud above about
            // 0.97; a value of 0.5 gives a cloud share of 0.25.
            float s = float(y) / N, c = std::clamp(clouds.at<float>(y, x) * 1.6f - 0.55f, 0.0f, 1.0f);
            // In BGR, a blue at the top that pales towards the horizon, from (0.95, 0.75, 0.5) to
            // nearly (0.8, 0.85, 0.8).
            cv::Vec3f sky(0.95f - 0.15f * s, 0.75f + 0.1f * s, 0.5f + 0.3f * s);
            img.at<cv::Vec3f>(y, x) = sky * (1 - c) + cv::Vec3f(0.97f, 0.97f, 0.97f) * c;
        }
    int x = 0;
    while (x < N) {
        int w = rng.uniform(40, 110), top = rng.uniform(N / 4, N * 2 / 3);
        cv::Scalar wall = colour(rng, 0.3, 0.7);
        cv::rectangle(img, {x, top, w, N - top}, wall, cv::FILLED);
        for (int wy = top + 10; wy < N - 12; wy += rng.uniform(18, 26))
            for (int wx = x + 6; wx < x + w - 10; wx += rng.uniform(12, 20))
                cv::rectangle(img, {wx, wy, 6, 9},
                              rng.uniform(0, 3) ? cv::Scalar(0.25, 0.2, 0.2) : cv::Scalar(0.5, 0.85, 0.95), cv::FILLED);
        // A gap of up to 19 pixels lets the sky show between buildings.
        x += w + rng.uniform(0, 20);
    }
    // The frame: a border and glazing bars.
    cv::Scalar frame(0.92, 0.93, 0.94);
    // The frame and bars go over the finished view, so that sky and buildings appear behind them.
    cv::rectangle(img, {0, 0, N, N}, frame, 24);
    cv::rectangle(img, {N / 2 - 8, 0, 16, N}, frame, cv::FILLED);
    cv::rectangle(img, {0, N / 2 - 8, N, 16}, frame, cv::FILLED);
    return img;
}

cv::Mat rug(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{40, 1.0f}});
    cv::Scalar base = colour(rng, 0.2, 0.6);
    cv::Mat img = shade(f, {float(base[0]), float(base[1]), float(base[2])}, 0.85f, 1.1f);
    for (int b = 0; b < 3; ++b)
        cv::rectangle(img, {12 + 16 * b, 12 + 16 * b, N - 24 - 32 * b, N - 24 - 32 * b}, colour(rng), 6);
    for (int i = 0; i < 40; ++i) {
        // With centres at least 70 pixels in and a half-diagonal of at most 25, the diamonds stay
        // about 45 pixels from the edge, where the innermost border runs.
        cv::Point c(rng.uniform(70, N - 70), rng.uniform(70, N - 70));
        int s = rng.uniform(8, 26);
        std::vector<cv::Point> d{{c.x, c.y - s}, {c.x + s, c.y}, {c.x, c.y + s}, {c.x - s, c.y}};
        cv::fillConvexPoly(img, d, colour(rng), cv::LINE_AA);
    }
    return img;
}

cv::Mat metal(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat f = octaves(rng, {{4, 1.0f}, {60, 0.3f}});
    cv::Mat img = shade(f, {tint[2], tint[1], tint[0]}, 0.85f, 1.05f);
    for (int i = 0; i < 30; ++i) {
        cv::Point p(rng.uniform(0, N), rng.uniform(0, N));
        // Scratches reach up to 40 pixels sideways but only 8 up or down, so they look brushed
        // along one direction.
        cv::line(img, p, {p.x + rng.uniform(-40, 40), p.y + rng.uniform(-8, 8)}, cv::Scalar(0.8, 0.8, 0.8), 1,
                 cv::LINE_AA);
    }
    // Doors and vents and labels.
    cv::rectangle(img, {16, 16, N / 2 - 24, N - 32}, cv::Scalar(0.15, 0.15, 0.15), 3);
    cv::rectangle(img, {N / 2 + 8, 16, N / 2 - 24, N - 32}, cv::Scalar(0.15, 0.15, 0.15), 3);
    for (int v = 0; v < 6; ++v) cv::rectangle(img, {60, 60 + 14 * v, 120, 5}, cv::Scalar(0.1, 0.1, 0.1), cv::FILLED);
    for (int l = 0; l < 3; ++l) {
        // Labels start at 180 or lower, which keeps them clear of the vents ending near 135, and
        // they end before 480 both ways.
        cv::Rect label(rng.uniform(30, N - 200), rng.uniform(180, N - 120), rng.uniform(110, 170), rng.uniform(50, 90));
        cv::rectangle(img, label, cv::Scalar(0.92, 0.95, 0.95), cv::FILLED);
        textBlock(img, rng, label, 0.45, cv::Scalar(0.05, 0.05, 0.3));
    }
    // The two handles sit 30 pixels either side of the middle and are drawn after the labels,
    // which could otherwise hide them.
    cv::circle(img, {N / 2 - 30, N / 2}, 9, cv::Scalar(0.2, 0.2, 0.2), cv::FILLED, cv::LINE_AA);
    cv::circle(img, {N / 2 + 30, N / 2}, 9, cv::Scalar(0.2, 0.2, 0.2), cv::FILLED, cv::LINE_AA);
    return img;
}

cv::Mat toolBoard(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{10, 1.0f}});
    cv::Mat img = shade(f, {0.45f, 0.62f, 0.72f}, 0.9f, 1.05f);
    for (int i = 0; i < 26; ++i) {
        cv::Point c(rng.uniform(30, N - 30), rng.uniform(30, N - 30));
        cv::Scalar ink = colour(rng, 0.05, 0.6);
        int len = rng.uniform(40, 130);
        // Half a turn covers every direction, since a stroke looks the same from either end.
        double a = rng.uniform(0.0, CV_PI);
        // This is half the tool's length as a vector, so the stroke runs from c - d to c + d. A
        // ring then goes on one end or a block on the other, with equal chance.
        cv::Point d(int(len * std::cos(a) / 2), int(len * std::sin(a) / 2));
        cv::line(img, c - d, c + d, ink, rng.uniform(5, 12), cv::LINE_AA);
        if (rng.uniform(0, 2)) cv::circle(img, c + d, rng.uniform(8, 16), ink, 5, cv::LINE_AA);
        else cv::rectangle(img, {c.x - d.x - 10, c.y - d.y - 10, 22, 18}, ink, cv::FILLED);
    }
    textBlock(img, rng, {10, N - 60, N - 20, 50}, 0.6, cv::Scalar(0.1, 0.1, 0.1));
    return img;
}

cv::Mat fabric(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat f = octaves(rng, {{12, 1.0f}, {120, 0.6f}});
    cv::Mat img = shade(f, {tint[2], tint[1], tint[0]}, 0.7f, 1.1f);
    for (int i = 0; i < 14; ++i)  // seams and buttons
        cv::circle(img, {rng.uniform(0, N), rng.uniform(0, N)}, rng.uniform(4, 8), cv::Scalar(0.1, 0.1, 0.15),
                   cv::FILLED, cv::LINE_AA);
    cv::line(img, {0, N / 2}, {N, N / 2}, cv::Scalar(0.2, 0.2, 0.25), 3, cv::LINE_AA);
    return img;
}

cv::Mat door(cv::RNG& rng, const cv::Vec3f& tint) {
    cv::Mat img = wood(rng, tint);
    cv::Scalar edge(0.15, 0.25, 0.35);
    for (int i = 0; i < 2; ++i) {
        // Two rows of two panels, at 40 and 280 down, mirrored about the middle: the left ones
        // span 60 to 230 across, the right ones 282 to 452.
        cv::rectangle(img, {60, 40 + i * 240, 170, 200}, edge, 4);
        cv::rectangle(img, {N - 230, 40 + i * 240, 170, 200}, edge, 4);
    }
    cv::circle(img, {N - 40, N / 2 + 20}, 14, cv::Scalar(0.6, 0.7, 0.75), cv::FILLED, cv::LINE_AA);
    cv::rectangle(img, {N / 2 - 60, 20, 120, 40}, cv::Scalar(0.9, 0.9, 0.9), cv::FILLED);
    // The area starts 6 pixels above the sign because the first baseline is 16 lower. The lines
    // land at 30 and 46, within the sign's 20 to 60.
    textBlock(img, rng, {N / 2 - 56, 14, 112, 44}, 0.5, cv::Scalar(0.1, 0.1, 0.1));
    return img;
}

cv::Mat concrete(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{5, 1.0f}, {30, 0.6f}, {150, 0.4f}});
    cv::Mat img = shade(f, {0.55f, 0.56f, 0.57f}, 0.75f, 1.15f);
    for (int i = 0; i < 12; ++i)
        cv::ellipse(img, {rng.uniform(0, N), rng.uniform(0, N)}, {rng.uniform(8, 40), rng.uniform(6, 30)},
                    rng.uniform(0, 180), 0, 360, cv::Scalar(0.32, 0.34, 0.36), cv::FILLED, cv::LINE_AA);
    for (int c = 0; c < 5; ++c) {  // cracks: random walks
        cv::Point p(rng.uniform(0, N), rng.uniform(0, N));
        for (int s = 0; s < 25; ++s) {
            // The exclusive upper bound of 15 makes the steps symmetric, -14 to 14, so a crack has
            // no preferred direction. One that walks off the picture is simply clipped.
            cv::Point q = p + cv::Point(rng.uniform(-14, 15), rng.uniform(-14, 15));
            cv::line(img, p, q, cv::Scalar(0.2, 0.2, 0.22), 2, cv::LINE_AA);
            p = q;
        }
    }
    // A painted floor marking and a few bolts.
    int y = rng.uniform(60, N - 60);
    cv::rectangle(img, {rng.uniform(0, 150), y, rng.uniform(200, 350), 14}, cv::Scalar(0.1, 0.75, 0.85), cv::FILLED);
    for (int i = 0; i < 6; ++i)
        cv::circle(img, {rng.uniform(0, N), rng.uniform(0, N)}, 5, cv::Scalar(0.25, 0.25, 0.25), cv::FILLED,
                   cv::LINE_AA);
    return img;
}

}  // namespace

cv::Mat makeTexture(const TextureLayer& layer) {
    // A generator of its own for each call makes the picture depend on the layer alone, so
    // roomTextures can make layers in parallel and in any order. Adding or removing one draw
    // changes everything drawn after it in that texture, but no other texture.
    cv::RNG rng(0x9E3779B97F4A7C15ull ^ (uint64_t(layer.seed) * 0x100000001B3ull));
    cv::Mat img;
    // There is no default: a new TextureKind needs a case here, or img stays empty and cvtColor
    // throws. The tint matters only to the kinds that are passed it; the ceiling has a fixed one.
    switch (layer.kind) {
    case TextureKind::Plaster: img = plaster(rng, layer.tint, 0.012f); break;
    case TextureKind::Ceiling: img = plaster(rng, {0.95f, 0.95f, 0.94f}, 0.008f); break;
    case TextureKind::Planks: img = planks(rng); break;
    case TextureKind::Concrete: img = concrete(rng); break;
    case TextureKind::Wood: img = wood(rng, layer.tint); break;
    case TextureKind::Poster: img = poster(rng); break;
    case TextureKind::Books: img = books(rng); break;
    case TextureKind::Cardboard: img = cardboard(rng); break;
    case TextureKind::Window: img = window(rng); break;
    case TextureKind::Rug: img = rug(rng); break;
    case TextureKind::Metal: img = metal(rng, layer.tint); break;
    case TextureKind::ToolBoard: img = toolBoard(rng); break;
    case TextureKind::Fabric: img = fabric(rng, layer.tint); break;
    case TextureKind::Door: img = door(rng, layer.tint); break;
    }
    cv::Mat bytes, rgba;
    // The conversion rounds and saturates, so values past 1 from shading or noise become 255
    // instead of wrapping round: 1.1 would be 280.5.
    img.convertTo(bytes, CV_8UC3, 255.0);
    // Everything above paints in BGR; the channels are swapped only here, and alpha is filled with
    // 255.
    cv::cvtColor(bytes, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

}  // namespace kestrel::tracking::room
