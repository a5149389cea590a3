// Capture image files decoded and written with the libraries made for them:
// TurboJPEG for JPEG, libspng for PNG (8-bit colour and 16-bit depth maps).
// The bytes come checked by readImageFile (CaptureFiles.h): complete, of a
// bounded size.
//
// Value code: any thread; each call works on its own buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrel::tracking::capture {

// A JPEG or PNG as 8-bit BGR (CV_8UC3): grey, palette and 16-bit pictures
// are widened or narrowed to it, alpha dropped. Empty with the reason in
// *why when it cannot be decoded.
cv::Mat decodeColourImage(const std::vector<uint8_t>& bytes, std::string* why);

// A 16-bit greyscale PNG as CV_16UC1, decoded straight into the Mat's rows.
// Empty with the reason when it is another kind of image or cannot be
// decoded.
cv::Mat decodeDepthImage(const std::vector<uint8_t>& bytes, std::string* why);

// Writes a CV_16UC1 map as a 16-bit greyscale PNG at a fast compression
// level; false with the reason when it cannot be written.
bool writeDepthPng(const std::string& file, const cv::Mat& depth16, std::string* why);

}  // namespace kestrel::tracking::capture
