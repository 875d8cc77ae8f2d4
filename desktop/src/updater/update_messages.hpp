/*
 * Names each failure text once, as a compile-time string view, so that the step code refers to a
 * constant instead of repeating a literal. A step copies the view into a std::string for the error
 * it returns and, for failures it records, into the status error as well. The groups follow the
 * steps in order: check, download with staging, then hand-over. The grouping is loose: kTooLarge,
 * kInterrupted and kUnavailablePrefix also serve the download, and kInvalidUpdateUrl is answered
 * there.
 */
#pragma once
// The texts the update steps answer and record, byte for byte.
#include <string_view>

namespace kiv::updater::msg {

// Returned when claim_update_step finds `busy` already set. It is not recorded, because the status
// then belongs to the step that is running.
inline constexpr std::string_view kInProgress = "更新操作正在进行 / Update already in progress";
inline constexpr std::string_view kNoConnection = "无法建立更新连接 / Could not create update connection";

// The manifest check.
inline constexpr std::string_view kInvalidEndpoint = "Invalid update endpoint";
inline constexpr std::string_view kUntrustedEndpoint = "Untrusted update endpoint";
// Means that no response came at all; a transfer that began and then broke off gets kInterrupted.
inline constexpr std::string_view kUnreachable = "无法连接更新服务，请稍后重试 / Could not reach update service";
// Only the manifest fetch singles out HTTP 404 for this text; a 404 for the installer is reported
// through kUnavailablePrefix.
inline constexpr std::string_view kNoManifest =
    "尚未发布 Windows 更新清单，请稍后重试 / No Windows update manifest has been published yet";
// Left open on purpose: unavailable() appends the status code and the closing bracket, so 503 ends
// the text with "(HTTP 503)".
inline constexpr std::string_view kUnavailablePrefix = "更新服务暂不可用 / Update service unavailable (HTTP ";
// Covers two limits: kManifestLimit for the manifest and the signed release size for the
// installer.
inline constexpr std::string_view kTooLarge = "更新文件超过大小限制 / Update exceeds size limit";
inline constexpr std::string_view kInterrupted = "下载中断，请重试 / Download interrupted; please retry";
inline constexpr std::string_view kInvalidManifest = "更新清单格式无效 / Invalid update manifest";
inline constexpr std::string_view kInvalidSignedManifest = "Invalid signed manifest";
// For a signature that does not decode from Base64 or whose decoded text is not UTF-8;
// kInvalidSignature is for text that decodes but does not parse as minisign.
inline constexpr std::string_view kInvalidSignatureEncoding = "Invalid update signature";
inline constexpr std::string_view kInvalidSignature = "更新签名无效 / Invalid update signature";
inline constexpr std::string_view kInvalidKey = "Invalid embedded update key";
inline constexpr std::string_view kVerificationFailed = "更新验签失败，已停止 / Update signature verification failed";
inline constexpr std::string_view kInvalidReleaseFields = "更新平台或字段无效 / Invalid Windows release fields";
inline constexpr std::string_view kInvalidReleaseVersion = "Invalid release version";
inline constexpr std::string_view kIncompatible = "更新不适用于此应用 / Update is incompatible with this app";
inline constexpr std::string_view kInvalidBuildNumber = "Invalid build number";
inline constexpr std::string_view kInvalidUpdateUrl = "Invalid update URL";
inline constexpr std::string_view kInvalidDownloadSource = "更新下载来源无效 / Invalid update download source";
inline constexpr std::string_view kInvalidCurrentVersion = "Invalid current version";

// The download and the staging.
inline constexpr std::string_view kCheckFirst = "请先检查更新 / Check for updates first";
inline constexpr std::string_view kUntrustedDownload = "Untrusted update download";
inline constexpr std::string_view kDownloadFailed = "无法下载更新 / Could not download update";
inline constexpr std::string_view kInstallerVerificationFailed =
    "更新包校验失败，已停止 / Update installer verification failed";
inline constexpr std::string_view kInvalidInstallerHeader = "Invalid installer header";
inline constexpr std::string_view kUnsupportedInstaller =
    "更新包不是受支持的 Windows 安装程序 / Unsupported Windows installer";
inline constexpr std::string_view kCannotPrepareDirectory = "无法准备更新目录 / Cannot prepare update directory";
inline constexpr std::string_view kCannotStage = "Cannot stage update";
inline constexpr std::string_view kCannotWriteStaged = "Cannot write staged update";
// Answered when the staging task ended without giving a result, as opposed to staging that ran and
// failed with its own text.
inline constexpr std::string_view kPreparationInterrupted = "更新准备中断 / Update preparation interrupted";

// The hand-over and the install location.
inline constexpr std::string_view kFinishDictation =
    "请先结束语音输入并处理待回填结果 / Finish voice input and pending insertion first";
inline constexpr std::string_view kDownloadFirst = "请先下载更新 / Download the update first";
inline constexpr std::string_view kInvalidStagedInstaller = "Invalid staged installer";
// Covers a staged file that cannot be opened, or that is no longer a regular file once opened.
inline constexpr std::string_view kStagedChanged = "更新文件已变化或被占用 / Update file changed or unavailable";
inline constexpr std::string_view kCannotReadStaged = "Cannot read staged update";
inline constexpr std::string_view kUnsupportedInstallPath = "Unsupported installation path";
inline constexpr std::string_view kCannotStartInstaller =
    "无法启动安装程序，原版本保持 / Could not start installer; current version retained";
inline constexpr std::string_view kInstallInterrupted = "更新安装中断 / Update installation interrupted";
inline constexpr std::string_view kPortableCopy =
    "请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation";
inline constexpr std::string_view kCannotLocateInstalled = "Cannot locate installed Kiv";
inline constexpr std::string_view kCannotResolveRunning = "Cannot resolve running Kiv";
inline constexpr std::string_view kRunInstalledCopy =
    "请从当前用户已安装的 Kiv 更新 / Run the Kiv installed for the current user";
inline constexpr std::string_view kCannotResolveInstalled = "Cannot resolve installed Kiv";
inline constexpr std::string_view kCannotResolveInstallDir = "Cannot resolve installation directory";

}  // namespace kiv::updater::msg
