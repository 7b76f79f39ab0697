// A client of the installed engine: a database with one table, three
// records, and a SELECT that prints them.
#include <cstdio>
#include <string>

#include "holx/hdk.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "fruit";
  if (!HDK_Init(0)) return 1;
  try {
    auto* db = new HDK_DataBase;  // the engine owns it; HDK_Shutdown deletes it
    auto* fruit = new HDK_BaseObject("Fruit");
    auto* name = new HDK_String("Name", 20, nullptr, 0);
    auto* stock = new HDK_Long("Stock", 0);
    db->Create(path.c_str(), 4096, 4, 0);
    const char* names[] = {"Apple", "Pear", "Plum"};
    for (int i = 0; i < 3; ++i) {
      fruit->SetBlank();
      name->SetValue(names[i]);
      stock->SetValue(10 * (i + 1));
      fruit->AddRecord();
    }
    HDK_Cursor* rows = db->SqlSelect("SELECT Name, Stock FROM Fruit ORDER BY Stock DESC");
    for (bool row = rows->FirstRecord(); row; row = rows->NextRecord()) {
      char text[32], number[16];
      rows->GetField(1)->GetString(text, sizeof text);
      rows->GetField(2)->GetString(number, sizeof number);
      std::printf("%s %s\n", text, number);
    }
  } catch (const xKNL_Exception& e) {
    std::fprintf(stderr, "error %d\n", e.GetCode());
    HDK_Shutdown();
    return 1;
  }
  HDK_Shutdown();
  return 0;
}
