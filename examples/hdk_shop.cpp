// Example client of the programming interface: a small shop database.
//
// It declares two linked tables (customers, and orders that point at their
// customer), creates the database, adds records, selects the orders joined
// with their customers ordered by customer and amount, raises one amount
// through the cursor, deletes one order, dumps the database to XML, loads
// the dump into a new database and prints the rows of that copy.
//
// Usage: hdk_shop <folder>   (the files are made in the folder)
#include <cstdio>
#include <filesystem>
#include <string>

#include "holx/hdk.h"

namespace {

// The value of a cursor column as text ("NULL" for a NULL value).
std::string Text(HDK_Field* field) {
  KNL_String* text = field ? field->GetString() : nullptr;
  std::string out = text ? text->c_str() : "NULL";
  delete text;
  return out;
}

// Prints every row of a statement's cursor.
void PrintRows(HDK_DataBase* db, const char* title, const char* sql) {
  std::printf("%s\n", title);
  HDK_Cursor* cursor = db->SqlSelect(sql, 1, 1, 2);
  for (bool row = cursor->FirstRecord(); row; row = cursor->NextRecord()) {
    std::printf("  ");
    for (uint32_t c = 1; c <= cursor->GetFieldCount(); ++c) {
      std::printf("%-10s", Text(cursor->GetField(c)).c_str());
    }
    std::printf("\n");
  }
  delete cursor;
}

void Run(const std::filesystem::path& folder) {
  const std::string shopPath = (folder / "shop").string();
  const std::string copyPath = (folder / "shop-copy").string();
  const std::string dumpPath = (folder / "shop.xml").string();

  // The tables are declared by making their wrappers, before the files
  // exist; the database owns them.
  auto* shop = new HDK_DataBase;
  auto* customers = new HDK_BaseObject("Customer");
  auto* customerName = new HDK_String("Name", 30, nullptr, KNL_FIELD_INDEXED);
  auto* city = new HDK_VarChar("City", 40, nullptr, 0);
  auto* orders = new HDK_BaseObject("Orders");
  auto* customer = new HDK_ObjectPtr("Customer", customers, 1);  // deleting a customer deletes their orders
  auto* item = new HDK_String("Item", 30, nullptr, 0);
  auto* amount = new HDK_Long("Amount", KNL_FIELD_INDEXED);
  auto* placed = new HDK_Date("Placed", 0);
  shop->Create(shopPath.c_str(), 4096, 4, 0);

  struct Person {
    const char* name;
    const char* city;
  };
  const Person people[] = {{"Ada", "London"}, {"Grace", "New York"}, {"Linus", "Helsinki"}};
  uint32_t ids[3];
  for (int i = 0; i < 3; ++i) {
    customers->SetBlank();
    customerName->SetValue(people[i].name);
    city->SetValue(people[i].city);
    ids[i] = customers->AddRecord();
  }
  struct Order {
    int customer;
    const char* item;
    int32_t amount;
  };
  const Order list[] = {{0, "Engine", 120}, {1, "Compiler", 80}, {0, "Cards", 15}, {2, "Kernel", 60}, {1, "Manual", 25}};
  for (const Order& order : list) {
    orders->SetBlank();
    customer->SetValue(ids[order.customer]);
    item->SetValue(order.item);
    amount->SetValue(order.amount);
    placed->SetValue(2026, 12, 31);
    orders->AddRecord();
  }

  const char* join =
      "SELECT Customer.Name, Orders.Item, Orders.Amount FROM Orders, Customer "
      "WHERE Customer.RecID = Orders.Customer ORDER BY Customer.Name, Orders.Amount";
  PrintRows(shop, "Orders by customer:", join);

  // Raise the amount of the cheapest order through a cursor's column.
  HDK_Cursor* cheapest = shop->SqlSelect("SELECT Item, Amount FROM Orders ORDER BY Amount", 1, 1, 2);
  if (cheapest->FirstRecord()) {
    auto* value = dynamic_cast<HDK_Long*>(cheapest->GetField("Amount"));
    value->SetValue(value->GetValue() + 5);
    cheapest->UpdateRecord();
  }
  delete cheapest;

  // Delete the order of the manual.
  HDK_Cursor* manual = shop->SqlSelect("SELECT Item FROM Orders WHERE Item = 'Manual'", 1, 1, 2);
  if (manual->FirstRecord()) manual->DeleteRecord();
  delete manual;
  PrintRows(shop, "After the update and the delete:", join);

  shop->Dump(dumpPath.c_str(), HDK_DUMP_XML);
  delete shop;  // closes the files and deletes the wrappers

  // A new database built from the dump; its tables are found, not declared.
  auto* copy = new HDK_DataBase;
  copy->LoadDump(dumpPath.c_str(), copyPath.c_str(), HDK_DUMP_XML);
  std::printf("The copy holds %u tables.\n", copy->GetBaseObjectCount());
  PrintRows(copy, "Customers of the copy:", "SELECT Name, City FROM Customer ORDER BY Name");
  PrintRows(copy, "Orders of the copy:", join);
  copy->Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : "hdk-shop";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!HDK_Init(0)) {
    std::fprintf(stderr, "The engine could not start.\n");
    return 1;
  }
  int status = 0;
  try {
    Run(folder);
  } catch (const xKNL_Exception& e) {
    KNL_String text;
    e.GetErrorText(&text);
    std::fprintf(stderr, "Error %d: %s\n", e.GetCode(), text.c_str());
    status = 1;
  }
  HDK_Shutdown();  // deletes every database object still alive
  return status;
}
