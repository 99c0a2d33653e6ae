#pragma once
// The link as a QR code in the terminal, for a phone's camera: two module rows per text line drawn
// with Unicode half blocks, the 4-module quiet zone included.
#include <optional>
#include <string>
#include <vector>

namespace qvn::kernel {

// Dark (true) and light modules, row by row, without the quiet zone.
using QRModules = std::vector<std::vector<bool>>;

// Whether this build can make QR codes (it was built with libqrencode).
bool qrCodeSupported();

// The modules of the text at error-correction level M; nullopt when unsupported or the text is too long.
std::optional<QRModules> qrEncode(const std::string& text);

inline constexpr int QR_QUIET_ZONE = 4;

// The lines that draw the code with its quiet zone. Plain: dark modules are the drawn blocks, light
// ones blanks, as on paper. Colours: black on white set explicitly, so that dark terminal themes do not
// invert the code.
std::vector<std::string> renderQRCode(const QRModules& modules, bool colours);

// Prints the text's code on standard output (colours when it is a terminal), or a line that says why not.
void printQRCode(const std::string& text);

}  // namespace qvn::kernel
