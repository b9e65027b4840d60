// Keeps the application library non-empty while its areas are being added.
namespace kestrova2 {
int app_library_anchor() { return 0; }
}  // namespace kestrova2
