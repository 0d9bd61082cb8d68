// The video compressor choice of the AVI files: the encoders of this build
// that fit an AVI stream, uncompressed frames first.
#pragma once

#include <QDialog>

#include "export/compressor.h"

class QComboBox;

namespace kestrel::app {

class CompressorDialog : public QDialog {
    Q_OBJECT
public:
    // Starts at the compressor of handler (uncompressed when it is not offered).
    CompressorDialog(std::uint32_t handler, QWidget* owner);
    QComboBox* List() const { return list_; }
    // The chosen compressor's options.
    CompressorOptions Chosen() const;

private:
    QComboBox* list_;
};

// Runs the dialog modally; on OK fills options and returns true.
bool ChooseCompressorDialog(QWidget* owner, CompressorOptions& options);

}  // namespace kestrel::app
