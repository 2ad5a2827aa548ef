// bcryptprimitives.dll for Wine 8, which lacks it: BoringSSL's random source on Windows loads
// ProcessPrng from it (Windows 10 and later have it) and aborts without it. Built into the Wine
// prefix of the tests only, never shipped beside the engine.
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
