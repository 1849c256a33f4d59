// The settings panel: the controls bound to the current preset.
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <cmath>

#include "app/processing/naming.h"
#include "app/processing/processing.h"
#include "app/ui/field_binder.h"
#include "app/ui/main_window.h"
#include "app/ui/panels/presets_bar.h"
#include "app/ui/widgets.h"

namespace trellin::ui {

namespace {

using config::Json;
using config::Preset;

}  // namespace

int index_of(const Preset& p, config::Field field) {
  const std::vector<std::string>& keys = config::spec_of(field).choices;
  const std::string value = p.usable_text(field);
  return static_cast<int>(std::find(keys.begin(), keys.end(), value) - keys.begin());
}

std::string key_at(const std::vector<std::string>& keys, int index) {
  return keys.at(static_cast<size_t>(std::clamp(index, 0, static_cast<int>(keys.size()) - 1)));
}

config::Preset& MainWindow::current_preset() {
  const std::string id = presets_bar_->current_id().toStdString();
  if (config::Preset* p = cfg.get_preset(id)) return *p;
  return cfg.presets.front();
}

void MainWindow::_apply_preset_to_ui() {
  const Preset& p = current_preset();
  _loading = true;
  binder_->load(p);
  lbl_quality_val->setText(QString::number(slider_quality->value()));
  edit_suffix->setText(QString::fromStdString(p.text_or(config::Field::suffix, "")));
  edit_name_template->setText(QString::fromStdString(processing::name_template_of(p)));
  _apply_wm_style_to_ui();
  _apply_metadata_to_ui();
  _loading = false;
  _update_name_example();
  _update_quality_enabled();
  _refresh_wm_preview();
  _schedule_preview();
}

void MainWindow::_save_current_settings() {
  if (_loading) return;
  Preset& p = current_preset();
  const std::string anchor_before = p.text_or(config::Field::wm_anchor, "");
  binder_->store(p);
  // An anchor chosen in the list centres exactly; margins shift a centred
  // watermark only where one was placed by hand.
  if (p.flag_or(config::Field::wm_centre_margins, false) && p.text_or(config::Field::wm_anchor, "") != anchor_before) {
    p.set(config::Field::wm_centre_margins, false);
  }
  _save();
  _update_name_example();
  _schedule_preview();
}

void MainWindow::_on_suffix_edited() {
  const std::string text = edit_suffix->text().toStdString();
  const std::string clean = config::sanitize_suffix(text);
  if (clean != text) {
    edit_suffix->setText(QString::fromStdString(clean));
    prompter().warning(this, tr_("warning"), tr_("suffix_invalid_chars"));
  }
  current_preset().set(config::Field::suffix, clean);
  _save();
  _update_name_example();
}

void MainWindow::_on_name_template_edited() {
  // Stored as typed: what no file name may hold is left out of each name.
  const std::string text = edit_name_template->text().toStdString();
  config::Preset& p = current_preset();
  if (p.text_or(config::Field::name_template, "") == text) return;
  p.set(config::Field::name_template, text);
  _save();
  _update_name_example();
}

void MainWindow::_update_name_example() {
  if (_loading) return;
  config::Preset p = current_preset();
  const QString name_template = edit_name_template->text();
  p.set(config::Field::name_template, name_template.toStdString());
  p.set(config::Field::suffix, config::sanitize_suffix(edit_suffix->text().toStdString()));
  const bool suffix_used = name_template.contains("{suffix}");
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_suffix, edit_suffix}) {
    w->setEnabled(suffix_used);
    w->setToolTip(tr_(suffix_used ? "tip_suffix" : "suffix_unused_tip"));
  }
  lbl_suffix_unused->setVisible(!suffix_used);
  const QString selected = _preview_source();
  // Without files, a camera's name for a picture stands in.
  const std::string src = selected.isEmpty() ? "IMG_0042.jpg" : QFile::encodeName(selected).toStdString();
  const std::size_t n = selected.isEmpty() ? 1 : static_cast<std::size_t>(file_list->paths().indexOf(selected) + 1);
  std::string name;
  try {
    name = processing::OutputNamer(p).name(src, processing::output_format_for(src, p.text_or(config::Field::out_format, "")), n);
  } catch (const std::exception&) {
    name.clear();  // a format no row has: the run says so
  }
  // The name alone (the pane is narrow); the tool tip adds its folder below the output folder.
  const QString file = QFile::decodeName(QByteArray::fromStdString(name));
  const QString folder = file_list->folder_of(selected);
  lbl_name_example->setText(tr_("name_example", {{"name", file.toStdString()}}));
  lbl_name_example->setToolTip(
      tr_("name_example", {{"name", ((folder.isEmpty() ? QString() : folder + "/") + file).toStdString()}}));
}

void MainWindow::_update_quality_enabled() {
  const std::string key = key_at(format_keys(), combo_format->currentIndex());
  const processing::OutputFormat* f = processing::find_output_format(key);
  // Kept formats: a source's may take a quality.
  const bool on = key == processing::KEEP_FORMAT || (f && f->has_quality);
  slider_quality->setEnabled(on);
  lbl_quality_val->setEnabled(on);
  lbl_quality->setEnabled(on);
}

// The watermark area shows the image, or the rendered text, on the checkerboard.
void MainWindow::_refresh_wm_preview() {
  const config::Preset& p = current_preset();
  const config::WatermarkStyle style = p.wm_style();
  wm_drop->set_status(QString());
  try {
    processing::Image wm = processing::load_watermark(p, cfg.watermark_path(p));
    if (wm.empty()) {
      wm_drop->set_image(QPixmap());
      return;
    }
    processing::Image img = processing::fit_within(wm, 800);
    const std::vector<std::uint8_t> px = img.rgba();
    QImage q(px.data(), img.width(), img.height(), img.width() * 4, QImage::Format_RGBA8888);
    wm_drop->set_image(QPixmap::fromImage(q.copy()));
  } catch (const std::exception& e) {
    wm_drop->set_image(QPixmap());
    // A text that cannot be drawn says why where it would show.
    if (style.text) {
      const bool too_long = !config::text_problem(style.content).empty();
      wm_drop->set_status(tr_("wm_text_error") + "\n" +
                          (too_long ? tr_("wm_text_over_limit", {{"chars", config::MAX_TEXT_CHARS},
                                                                 {"lines", config::MAX_TEXT_LINES}})
                                    : QString::fromUtf8(e.what())));
    }
  }
}

}  // namespace trellin::ui
