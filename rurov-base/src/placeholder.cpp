// Keeps the library non-empty until its first sources land.
namespace rurov::detail {
int base_placeholder = 0;
}
