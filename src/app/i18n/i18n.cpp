/*
 * Looks up user-visible texts by key in Japanese or English and fills in their named placeholders.
 * One constant table holds both languages, and a Translator picks the column by its current
 * language each time tr runs, so a language change affects later calls but not strings already
 * returned. failure_text works the other way round: it recognises a message by the English text it
 * begins with and swaps that beginning for the same entry in the wanted language. The English
 * failure texts therefore serve both as display text and as patterns to match.
 */
#include <stdexcept>

#include "app/i18n/i18n.h"

namespace trellin::i18n {

// Each entry is a key, then the Japanese text, then the English one. A name in braces is a
// placeholder that the caller must supply under exactly that name, so both languages should use
// names the callers pass. "suffix_unused_tip" shows {suffix} to the user literally, which works
// only while it is looked up without arguments. The English "fail_" texts listed in failure_text
// must match the wording of the messages as thrown: write_file, for one, throws "cannot create"
// followed by a path. Rewording one side alone leaves such messages untranslated.
const std::vector<std::pair<std::string_view, Texts>> STRINGS = {
    {"language", {"言語", "Language"}},
    {"preset", {"プリセット", "Preset"}},
    {"preset_new", {"新規", "New"}},
    {"preset_rename", {"名前変更", "Rename"}},
    {"preset_delete", {"削除", "Delete"}},
    {"preset_default_name", {"プリセット{n}", "Preset {n}"}},
    {"preset_rename_title", {"プリセット名の変更", "Rename preset"}},
    {"preset_rename_label", {"新しい名前:", "New name:"}},
    {"preset_delete_title", {"プリセットの削除", "Delete preset"}},
    {"preset_delete_msg", {"プリセット「{name}」を削除しますか？\n登録されている透かし画像ファイルも削除されます。", "Delete preset \"{name}\"?\nIts registered watermark image file will also be deleted."}},
    {"preset_limit_msg", {"プリセットは最大10個までです。", "Up to 10 presets are allowed."}},
    {"sec_watermark", {"透かし", "Watermark"}},
    {"wm_drop_hint", {"ここに透かし画像を\nドラッグ＆ドロップ\n（透過PNG推奨）", "Drop watermark image here\n(transparent PNG recommended)"}},
    {"wm_select", {"ファイル選択...", "Choose file..."}},
    {"wm_clear", {"透かし解除", "Remove watermark"}},
    {"wm_position", {"基準点", "Anchor"}},
    {"wm_margin_x", {"マージン横", "Margin H"}},
    {"wm_margin_y", {"マージン縦", "Margin V"}},
    {"wm_margin_of", {"% ／ 透かしの", "% of watermark"}},
    {"wm_size", {"サイズ", "Size"}},
    {"wm_basis", {"合わせる透かしの辺", "Applies to watermark"}},
    {"out_basis", {"% ／ 出力画像の", "% of output"}},
    {"basis_width", {"横", "width"}},
    {"basis_height", {"縦", "height"}},
    {"wm_angle", {"角度 (°)", "Angle (°)"}},
    {"wm_opacity", {"不透明度 (%)", "Opacity (%)"}},
    {"sec_resize", {"リサイズ", "Resize"}},
    {"resize_enabled", {"リサイズを行う", "Resize images"}},
    {"resize_mode", {"基準", "Basis"}},
    {"mode_long", {"長辺", "Long side"}},
    {"mode_short", {"短辺", "Short side"}},
    {"mode_width", {"横", "Width"}},
    {"mode_height", {"縦", "Height"}},
    {"resize_px", {"サイズ (px)", "Size (px)"}},
    {"shrink_only", {"縮小のみ（拡大しない）", "Shrink only (never enlarge)"}},
    {"sec_output", {"出力", "Output"}},
    {"out_format", {"形式", "Format"}},
    {"quality", {"品質", "Quality"}},
    {"suffix", {"末尾文字列", "Filename suffix"}},
    {"name_template", {"ファイル名", "File name"}},
    {"var_file", {"元の名前（拡張子なし）", "source name, without extension"}},
    {"var_suffix", {"末尾文字列", "the suffix"}},
    {"var_n", {"バッチ内の番号", "number in the batch"}},
    {"var_n_padded", {"3桁の番号 (001)", "three-digit number (001)"}},
    {"var_date", {"今日の日付", "today's date"}},
    {"var_taken", {"撮影日（なければ更新日）", "date taken (else modified)"}},
    {"var_author", {"作者", "the author"}},
    {"var_copyright", {"著作権", "the copyright"}},
    {"var_width", {"出力の幅", "output width"}},
    {"var_height", {"出力の高さ", "output height"}},
    {"var_preset", {"プリセット名", "preset name"}},
    {"var_format", {"出力形式", "output format"}},
    {"name_example", {"→ {name}", "→ {name}"}},
    {"suffix_unused", {"未使用", "unused"}},
    {"suffix_unused_tip", {"ファイル名に {suffix} がないため、末尾文字列は使われません。", "The file name has no {suffix}, so the suffix is not used."}},
    {"format_keep", {"元と同じ", "Same as source"}},
    {"out_dir", {"出力先フォルダ", "Output folder"}},
    {"browse", {"参照...", "Browse..."}},
    {"sec_files", {"処理する画像（ドラッグ＆ドロップで追加）", "Images to process (drag & drop to add)"}},
    {"files_add", {"追加...", "Add..."}},
    {"folder_add", {"フォルダ追加...", "Add folder..."}},
    {"select_folder", {"画像のフォルダを選択", "Select a folder of images"}},
    {"files_remove", {"選択を削除", "Remove selected"}},
    {"files_clear", {"全てクリア", "Clear all"}},
    {"files_count", {"{n} 件", "{n} file(s)"}},
    {"include_subfolders", {"サブフォルダも含める", "Include subfolders"}},
    {"folder_no_images", {"次のフォルダには画像がありません:\n{folders}", "These folders hold no image:\n{folders}"}},
    {"folder_not_read", {"次のフォルダは読めないため、その中の画像は加えられていません:\n{folders}", "These folders cannot be read, so their images are not in the list:\n{folders}"}},
    {"folders_unread", {"読めなかったフォルダ: {n} 件", "Folders that could not be read: {n}"}},
    {"preview_update", {"プレビュー更新", "Update preview"}},
    {"preview_compare", {"比較", "Compare"}},
    {"preview_compare_on", {"元画像を表示中", "Showing original"}},
    {"preview_compare_tip", {"クリックすると透かしのない元の画像を表示し、もう一度クリックすると仕上がりに戻ります (プレビュー上で Space キーを押している間も)", "Click to see the picture without the watermark, and again to see the result (or hold Space over the preview)"}},
    {"frame_prev", {"◀ 前", "◀ Previous"}},
    {"frame_next", {"次 ▶", "Next ▶"}},
    {"frame_of", {"コマ {n}/{total}・{ms} ms", "Frame {n}/{total} · {ms} ms"}},
    {"preview_none", {"画像を追加するとここに\n仕上がりプレビューを表示できます", "Add images to preview\nthe processed result here"}},
    {"run", {"実行", "Run"}},
    {"run_no_files", {"処理する画像がありません。", "No images to process."}},
    {"run_no_outdir", {"出力先フォルダを指定してください。", "Please choose an output folder."}},
    {"run_outdir_missing", {"出力先フォルダが存在しません。", "Output folder does not exist."}},
    {"run_no_wm_confirm", {"透かし画像が登録されていません。\n透かしなし（リサイズ・形式変換のみ）で実行しますか？", "No watermark image is registered.\nRun without watermark (resize/convert only)?"}},
    {"suffix_invalid_chars", {"末尾文字列にファイル名で使用できない文字が含まれていたため除去しました。", "Invalid filename characters were removed from the suffix."}},
    {"conflict_title", {"同名ファイルが存在します", "File already exists"}},
    {"conflict_msg", {"出力先に同名のファイルが存在します:\n{name}", "A file with the same name exists:\n{name}"}},
    {"conflict_overwrite", {"上書き", "Overwrite"}},
    {"conflict_number", {"連番付与", "Add number"}},
    {"conflict_skip", {"スキップ", "Skip"}},
    {"conflict_abort", {"中止", "Abort"}},
    {"conflict_existing", {"既存のファイル: {size}、{date}", "Existing file: {size}, {date}"}},
    {"conflict_abort_confirm", {"処理を中止しますか？", "Abort the batch?"}},
    {"conflict_apply_all", {"以降すべてに適用", "Apply to all remaining"}},
    {"wm_kind", {"種類", "Kind"}},
    {"wm_kind_image", {"画像", "Image"}},
    {"wm_kind_text", {"テキスト", "Text"}},
    {"wm_text", {"文字", "Text"}},
    {"wm_font", {"フォント", "Font"}},
    {"wm_font_missing_item", {"{name} (未インストール)", "{name} (not installed)"}},
    {"wm_font_missing", {"フォント「{name}」はインストールされていません。代わりに {used} で描きます。", "The font \"{name}\" is not installed; {used} is used instead."}},
    {"wm_text_undrawable", {"インストールされたどのフォントにもない文字は四角で描かれます: {chars}", "No installed font can draw these characters; they come out as boxes: {chars}"}},
    {"wm_text_color", {"文字色", "Text colour"}},
    {"wm_tile", {"全体に繰り返す (タイル)", "Tile over the whole picture"}},
    {"wm_tile_gap", {"間隔 (透かしの%)", "Gap (% of watermark)"}},
    {"cancel", {"キャンセル", "Cancel"}},
    {"save_failed", {"設定を保存できませんでした。\n{err}", "Could not save the settings.\n{err}"}},
    {"done_cancelled", {"キャンセル: {n} 件", "Cancelled: {n}"}},
    {"preview_rendering", {"プレビューを作成中...", "Rendering the preview..."}},
    {"processing", {"処理中... {done}/{total}", "Processing... {done}/{total}"}},
    {"done_title", {"完了", "Done"}},
    {"done_msg", {"成功: {ok} 件 / 失敗: {ng} 件 / スキップ: {skip} 件", "Succeeded: {ok} / Failed: {ng} / Skipped: {skip}"}},
    {"open_outdir", {"出力先フォルダを開く", "Open output folder"}},
    {"done_failures", {"失敗したファイル:", "Failed files:"}},
    {"done_outdir", {"出力先: {dir}", "Output folder: {dir}"}},
    {"done_time", {"所要時間: {time}", "Time taken: {time}"}},
    {"seconds", {"{s} 秒", "{s} s"}},
    {"minutes_seconds", {"{m} 分 {s} 秒", "{m} min {s} s"}},
    {"open_outdir_failed", {"出力先フォルダを開けませんでした (ファイルマネージャーが見つかりません)。\n{dir}", "Could not open the output folder (no file manager was found).\n{dir}"}},
    {"conflict_folder", {"フォルダ: {folder}", "In folder: {folder}"}},
    {"menu_file", {"ファイル", "File"}},
    {"backup_presets", {"プリセットのバックアップ...", "Back up presets..."}},
    {"restore_presets", {"プリセットの復元...", "Restore presets..."}},
    {"exit_app", {"終了", "Exit"}},
    {"backup_filter", {"プリセットバックアップ", "Preset backup"}},
    {"backup_default_name", {"trellin_presets_backup", "trellin_presets_backup"}},
    {"backup_done", {"プリセットをバックアップしました。", "Presets have been backed up."}},
    {"backup_failed", {"バックアップに失敗しました:\n{err}", "Backup failed:\n{err}"}},
    {"restore_confirm", {"バックアップからプリセットを復元します。\n現在のプリセット（透かし画像を含む）はすべて置き換えられます。\nよろしいですか？", "Restore presets from the backup?\nAll current presets (including watermark images) will be replaced."}},
    {"restore_done", {"プリセットを復元しました。", "Presets have been restored."}},
    {"restore_failed", {"復元に失敗しました。バックアップファイルが正しくない可能性があります。\n{err}", "Restore failed. The backup file may be invalid.\n{err}"}},
    {"menu_help", {"ヘルプ", "Help"}},
    {"menu_batch", {"処理", "Batch"}},
    {"support_dev", {"開発を支援", "Support development"}},
    {"about_support", {"開発支援", "Support"}},
    {"about", {"このアプリについて", "About"}},
    {"about_author", {"作者", "Author"}},
    {"about_hp", {"ホームページ", "Homepage"}},
    {"version", {"バージョン", "Version"}},
    {"close", {"閉じる", "Close"}},
    {"error", {"エラー", "Error"}},
    {"confirm", {"確認", "Confirm"}},
    {"notice", {"お知らせ", "Information"}},
    {"warning", {"注意", "Warning"}},
    {"wm_load_error", {"透かし画像を読み込めませんでした。", "Could not load the watermark image."}},
    {"wm_text_error", {"透かしの文字を描画できませんでした。", "Could not draw the watermark text."}},
    {"wm_text_too_long", {"透かしの文字は {chars} 文字・{lines} 行までです。超えた分は取り除きました。", "A watermark text may have at most {chars} characters on at most {lines} lines; the rest was removed."}},
    {"wm_text_over_limit", {"文字が長すぎます（{chars} 文字・{lines} 行まで）。", "The text is too long (at most {chars} characters on at most {lines} lines)."}},
    {"wm_text_color_invalid", {"文字色「{value}」は色として使えません（#RRGGBB の形で指定します）。「文字色」のボタンで色を選んでください。", "The text colour \"{value}\" is not a colour (it takes the form #RRGGBB). Choose one with the Text colour button."}},
    {"run_no_text_confirm", {"透かしの文字が空です（空白だけの文字も含みます）。\n透かしなし（リサイズ・形式変換のみ）で実行しますか？", "The watermark text is empty (or only blank).\nRun without watermark (resize/convert only)?"}},
    {"run_without_wm_confirm", {"透かしなし（リサイズ・形式変換のみ）で実行しますか？", "Run without watermark (resize/convert only)?"}},
    {"not_enough_memory", {"メモリが足りません。", "Not enough memory."}},
    {"img_open_error", {"画像を開けませんでした: {name}", "Could not open image: {name}"}},
    {"select_images", {"画像を選択", "Select images"}},
    {"select_wm", {"透かし画像を選択", "Select watermark image"}},
    {"select_outdir", {"出力先フォルダを選択", "Select output folder"}},
    {"image_files", {"画像ファイル", "Image files"}},
    {"all_files", {"すべてのファイル", "All files"}},
    {"anchor_tl", {"左上", "Top-Left"}},
    {"anchor_tc", {"中央上", "Top-Center"}},
    {"anchor_tr", {"右上", "Top-Right"}},
    {"anchor_cl", {"中央左", "Center-Left"}},
    {"anchor_cc", {"中央", "Center"}},
    {"anchor_cr", {"中央右", "Center-Right"}},
    {"anchor_bl", {"左下", "Bottom-Left"}},
    {"anchor_bc", {"中央下", "Bottom-Center"}},
    {"anchor_br", {"右下", "Bottom-Right"}},
    {"fail_create_output", {"出力ファイルを作成できません", "cannot create the output file"}},
    {"fail_unsupported", {"対応していない画像か、破損した画像です", "not a supported image, or a damaged one"}},
    {"fail_read", {"画像を読み込めません", "cannot read the image"}},
    {"fail_process", {"画像を処理できません", "cannot process the image"}},
    {"fail_convert", {"画像を変換できません", "cannot convert the image"}},
    {"fail_write_jpeg", {"JPEGファイルを書き込めません", "cannot write the JPEG file"}},
    {"fail_write", {"書き込めません:", "cannot write"}},
    {"fail_create", {"作成できません:", "cannot create"}},
    {"fail_animation_large", {"アニメーションが大きすぎます:", "animation too large:"}},
    {"fail_no_frames", {"アニメーションにフレームがありません", "the animation has no frames"}},
    {"fail_too_large", {"画像が大きすぎて書き出せません:", "image too large for"}},
    {"fail_too_large_plain", {"画像が大きすぎます", "image too large"}},
    {"run_replaces_source", {"次のファイルは出力が元の画像を上書きしてしまいます。出力先フォルダか末尾文字列を変えてください:\n{files}", "These files would replace their own source. Choose another output folder or suffix:\n{files}"}},
    {"fail_replace_source", {"出力が元の画像を上書きしてしまいます", "the output would replace its source"}},
    {"fail_replace_other", {"出力がこのバッチの別の元画像を上書きしてしまいます", "the output would replace another source of this batch"}},
    {"fail_name_too_long", {"出力ファイル名が長すぎます", "the output name is too long"}},
    {"fail_no_memory", {"この画像を処理するメモリが足りません", "not enough memory for this image"}},
    {"fail_gif_frame", {"GIF のフレームを読み込めません", "a frame of the GIF cannot be read"}},
    {"done_more", {"…ほか {n} 件", "…and {n} more"}},
    {"run_outdir_create", {"出力先フォルダが存在しません。作成しますか？\n{dir}", "The output folder does not exist. Create it?\n{dir}"}},
    {"run_outdir_create_failed", {"出力先フォルダを作成できませんでした。\n{dir}", "Could not create the output folder.\n{dir}"}},
    {"run_outdir_readonly", {"出力先フォルダに書き込めません。\n{dir}", "Cannot write to the output folder.\n{dir}"}},
    {"quit_batch_title", {"処理中", "Batch running"}},
    {"quit_batch_msg", {"処理を実行中です。中止して終了しますか？", "A batch is running. Stop it and quit?"}},
    {"meta_mode", {"メタデータ", "Metadata"}},
    {"meta_strip", {"書き込まない", "Strip"}},
    {"meta_rights", {"著作権と作者", "Copyright and author"}},
    {"meta_keep", {"保持 (個人情報を除く)", "Keep (minus private data)"}},
    {"meta_author", {"作者", "Author"}},
    {"meta_copyright", {"著作権", "Copyright"}},
    {"meta_from_source", {"元画像のまま", "as source"}},
    {"mark_enabled", {"見えない透かし", "Invisible mark"}},
    {"mark_text", {"コード", "Code"}},
    {"mark_key", {"鍵", "Key"}},
    {"mark_strength", {"強さ", "Strength"}},
    {"meta_not_carried", {"{format} ファイルにはメタデータを書き込めません", "{format} files cannot carry metadata"}},
    {"wm_text_variables", {"使える変数: {list}", "Variables: {list}"}},
    {"fail_meta_unreadable", {"元の画像のメタデータを読み込めません", "the source's metadata cannot be read"}},
    {"fail_meta_xmp_large", {"元の画像の XMP メタデータが大きすぎるため省きました", "the source's XMP metadata is too large and was left out"}},
    {"fail_meta_large", {"元の画像のメタデータが大きすぎるため、作者と著作権だけを書き込みました", "the source's metadata is too large to keep; only the author and copyright were written"}},
    {"fail_meta_write", {"メタデータを書き込めません", "the metadata cannot be written"}},
    {"done_notes", {"注意:", "Notes:"}},
    {"preset_name_taken", {"「{name}」という名前のプリセットは既にあります。別の名前にしてください。", "A preset named \"{name}\" already exists. Please choose another name."}},
};

// The match is exact and case-sensitive, and any other code falls back to Japanese: "en" stays
// "en", but "EN", "en-US" and an empty string all become "ja". No error tells the caller that the
// code was replaced.
void Translator::set_language(const std::string& code) { lang = (code == "ja" || code == "en") ? code : "ja"; }

// Finds the entry for the key, picks the language, then copies the text from left to right,
// replacing each {name} by the value of the argument with that name. With n = 4, "Preset {n}" has
// its braces at offsets 7 and 9: "Preset " is copied, "4" is added, and the scan resumes at 10,
// the end, giving "Preset 4". An unknown key is not an error, but a placeholder that no argument
// fills is, once any argument is given.
std::string Translator::tr(std::string_view key, const std::vector<Arg>& args) const {
  const Texts* texts = nullptr;
  // A linear scan that stops at the first match, so if a key were entered twice the later entry
  // would never be used. The order of the table otherwise has no effect on the result.
  for (const auto& [k, t] : STRINGS) {
    if (k == key) {
      texts = &t;
      break;
    }
  }
  // A mistyped or missing key comes back as its own text, so it appears on screen instead of
  // stopping the program. Arguments are ignored in that case.
  if (!texts) return std::string(key);
  // Anything but "ja" reads the English column here, whereas set_language turns unknown codes into
  // "ja". A third language would need a change in both places.
  const std::string_view text = lang == "ja" ? texts->ja : texts->en;
  // Without arguments the text is returned as it stands, braces included, and nothing is checked.
  // "files_count" looked up this way gives "{n} file(s)" rather than an exception, and
  // failure_text relies on getting the plain text.
  if (args.empty()) return std::string(text);

  std::string out;
  // The extra 16 bytes are only a guess at the room the values need; the string grows by itself
  // when they are longer.
  out.reserve(text.size() + 16);
  size_t pos = 0;
  // `pos` is the offset of the first byte not yet copied. Searching byte by byte is enough for
  // Japanese text in UTF-8, because no byte of a multibyte character equals a brace.
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('}', open);
    // An opening brace that is never closed is ordinary text. `pos` has not moved past the text
    // before it, so the append after the loop copies both that text and the brace.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const Arg* found = nullptr;
    // There is no early exit, so when two arguments share a name the last one wins.
    for (const Arg& a : args) {
      if (a.name == name) found = &a;
    }
    // Only placeholders present in the chosen language are checked: surplus arguments pass
    // unnoticed, and a misspelt name in one column throws only when that language is in use. Try
    // both languages after editing a text with placeholders.
    if (!found) throw std::runtime_error("missing argument '" + std::string(name) + "' for " + std::string(key));
    // The value goes straight to the output and is not scanned again, so a file called "a{n}.png"
    // keeps its braces and cannot trigger another substitution.
    out += found->value;
    pos = close + 1;
  }
  // Adds what follows the last placeholder. `pos` is at most the text's length, where substr gives
  // an empty view instead of throwing.
  out.append(text.substr(pos));
  return out;
}

// Translates the beginning of an English failure message and keeps whatever follows it, such as a
// path and the system's reason. For a Japanese translator, "cannot write /x/a.png: No space left
// on device" matches "cannot write" and becomes "書き込めません: /x/a.png: No space left on device".
std::string failure_text(const Translator& t, std::string_view message) {
  // Longer leads first where one begins another.
  static constexpr std::string_view LEADS[] = {
      "fail_create_output", "fail_unsupported", "fail_read",      "fail_process",    "fail_convert",
      "fail_write_jpeg",    "fail_write",       "fail_create",    "fail_animation_large",
      "fail_no_frames",     "fail_too_large",   "fail_too_large_plain", "fail_replace_source",
      "fail_replace_other", "fail_name_too_long", "fail_no_memory",     "fail_gif_frame",
      "fail_meta_unreadable", "fail_meta_xmp_large", "fail_meta_large", "fail_meta_write",
  };
  // Patterns are read in English whatever language `t` has, since that is the language of the
  // messages to be recognised.
  const Translator en("en");
  // The first match wins, and what counts is the length of the English text, not of the key:
  // "image too large for" must be tried before "image too large", though the latter has the longer
  // key. With "cannot write" ahead of "cannot write the JPEG file", the JPEG message would come
  // out half translated, with " the JPEG file" left in English.
  for (std::string_view key : LEADS) {
    const std::string lead = en.tr(key);
    // substr stops at the end of a message shorter than the lead, so the comparison simply fails.
    // The remainder keeps its leading space, which is why the table's texts need none at their
    // end.
    if (message.substr(0, lead.size()) == lead) return t.tr(key) + std::string(message.substr(lead.size()));
  }
  // A message with no known beginning stays as it is. "cannot open" from read_file is one such
  // case, as no listed text starts that way.
  return std::string(message);
}

}  // namespace trellin::i18n

