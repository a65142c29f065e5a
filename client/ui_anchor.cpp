// Anchor so the UI library exists before its first page is added.
namespace mirel::ui { void anchor() {} }
